// A reading of the SETUP1 property list's layout for the byte-order diagnostic
// line: the trailer, the offset table and where the timing port sits.
#include "session/setup1_bplist_check.h"

#include "core/text.h"
#include "core/wire_bytes.h"

namespace {
constexpr size_t kTrailerBytes = 32;
// Objects expected in the list. With one-byte offsets it is also the length of the offset table in
// bytes.
constexpr uint64_t kSetup1Objects = 9;

// Position of 0x11 followed by the port's two big-endian bytes, or npos.
size_t find_port_marker(const std::vector<uint8_t>& body, uint16_t port) {
  // Adding to i instead of subtracting from size() keeps the bound from wrapping on bodies under
  // two bytes. Port 6001 is 0x1771, so the match is 11 17 71; the first one found wins.
  for (size_t i = 0; i + 2 < body.size(); ++i) {
    if (body[i] == 0x11 && body[i + 1] == (port >> 8) && body[i + 2] == (port & 0xFF)) return i;
  }
  return std::string::npos;
}
}  // namespace

std::string check_setup1_bplist(const std::vector<uint8_t>& body, uint16_t timing_port) {
  std::string out = "bplist_byte_order=big_endian object_refs=one_byte offset_int_size=one_byte";
  static constexpr char kMagic[] = "bplist00";
  // 40 is the 8-byte magic plus the 32-byte trailer. The size test must come first: std::equal
  // reads eight bytes, and the trailer position below would wrap on a shorter body.
  if (body.size() < 40 || !std::equal(kMagic, kMagic + 8, body.begin())) {
    return out + " valid=false reason=bad_header_or_too_short body_len=" + std::to_string(body.size());
  }
  const size_t trailer = body.size() - kTrailerBytes;
  const std::span<const uint8_t> bytes(body);
  const uint8_t offset_size = body[trailer + 6];
  const uint8_t ref_size = body[trailer + 7];
  // Three big-endian 64-bit numbers fill the last 24 bytes of the trailer, ending exactly at the
  // end of the body.
  const uint64_t objects = get_be64(bytes, trailer + 8);
  const uint64_t top = get_be64(bytes, trailer + 16);
  const uint64_t table = get_be64(bytes, trailer + 24);
  // Only reported; a false value does not stop the reading.
  const bool trailer_ok = offset_size == 1 && ref_size == offset_size && objects == kSetup1Objects && top == 0 &&
                          table < body.size();
  out += " body_len=" + std::to_string(body.size()) + " trailer_offset=" + std::to_string(trailer) +
         " offset_int_size=" + std::to_string(offset_size) + " object_ref_size=" + std::to_string(ref_size) +
         " num_objects_be64=" + std::to_string(objects) + " top_object_be64=" + std::to_string(top) +
         " offset_table_offset_be64=" + std::to_string(table) + " trailer_ok=" + bool_text(trailer_ok);
  // The table position comes from the body, so it is checked here again. The comparison with
  // trailer precedes the unsigned subtraction, which could otherwise wrap. With the trailer at
  // 135, the last position accepted is 126, leaving just nine bytes.
  if (offset_size == 1 && table <= trailer && trailer - table >= kSetup1Objects) {
    const std::vector<uint8_t> offsets(body.begin() + static_cast<ptrdiff_t>(table),
                                       body.begin() + static_cast<ptrdiff_t>(table + kSetup1Objects));
    out += " offset_table_hex=" + bytes_to_hex(offsets) + " expected_offsets=08111a263140547b7e";
  }
  if (find_port_marker(body, timing_port) != std::string::npos) {
    const std::vector<uint8_t> port_bytes = {static_cast<uint8_t>(timing_port >> 8),
                                             static_cast<uint8_t>(timing_port & 0xFF)};
    out += " timingPort_marker=0x11 timingPort_be_hex=" + bytes_to_hex(port_bytes) +
           " timingPort_dec=" + std::to_string(timing_port) + " timingPort_big_endian_ok=true";
  } else {
    out += " timingPort_big_endian_ok=false expected_timingPort_dec=" + std::to_string(timing_port);
  }
  return out;
}
