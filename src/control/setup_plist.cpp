/*
 * Builds the binary property lists that form the SETUP1 and SETUP2 request bodies, and reads ports
 * and ids out of the answers. SETUP1 is written byte by byte through the small object writers
 * here; SETUP2 goes through the property-list library and gets its stream key patched in
 * afterwards. The builders signal failure with an empty buffer, which callers must check before
 * sending. The parsers return false with the reason in `error`.
 */
#include "control/setup_plist.h"

#include <openssl/rand.h>

#include <algorithm>
#include <optional>

#include "control/failure_text.h"
#include "control/plist_values.h"

namespace {

constexpr uint32_t kAudioFormatAlac44100 = 0x40000;

// Encodes a binary plist integer: a marker byte, then one or two big-endian bytes. 200 becomes 10
// C8 and 6001 becomes 11 17 71. Only the low 16 bits of a larger value would survive, so callers
// must stay within 65535.
std::vector<uint8_t> uint_object(uint32_t value) {
  std::vector<uint8_t> out;
  if (value <= 0xFF) {
    out.push_back(0x10);
    append_be_uint(out, value, 1);
  } else {
    out.push_back(0x11);
    append_be_uint(out, value, 2);
  }
  return out;
}

void set_audio_type(plist_t stream, const StreamContract& c, uint32_t type) {
  int policy = c.audioType_policy;
  // A negative policy means the choice is made here: type 96 without buffered audio gets policy 1
  // and a numeric audioType, while type 103 or buffered audio gets 0 and no audioType at all.
  if (policy < 0) policy = (type != 103 && !c.airplay_buffered_audio) ? 1 : 0;
  if (policy == 1) plist_dict_set_item(stream, "audioType", plist_new_uint(type));
  if (policy == 2) plist_dict_set_item(stream, "audioType", plist_new_string("default"));
  if (policy == 3) plist_dict_set_item(stream, "audioType", plist_new_string("media"));
}

plist_t new_data(std::span<const uint8_t> bytes) {
  return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Reads a port of 1..65535 from the key; false when it is missing or out of range.
bool read_port(plist_t dict, const char* key, uint16_t& port) {
  uint64_t value = 0;
  // The range is tested on the 64-bit value before narrowing; otherwise 65537 would pass as port
  // 1. `port` keeps its old value on failure.
  if (!plist_value_uint(plist_dict_get_item(dict, key), value) || value < 1 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// The SETUP2 list with `shk` holding the given bytes.
std::vector<uint8_t> setup2_list_bytes(const StreamContract& c, uint32_t control_port, uint32_t stream_connection_id,
                                       std::span<const uint8_t> shk, std::span<const uint8_t> cookie) {
  // Zero in the contract means unset, here and for spf, sr and ch below, and is replaced by a
  // default.
  const uint32_t type = c.setup_stream_type != 0 ? c.setup_stream_type : 96;
  plist_t stream = plist_new_dict();
  plist_dict_set_item(stream, "type", plist_new_uint(type));
  plist_dict_set_item(stream, "audioFormat", plist_new_uint(kAudioFormatAlac44100));
  plist_dict_set_item(stream, "audioMode", plist_new_string("default"));
  set_audio_type(stream, c, type);
  if (c.emit_isMedia) plist_dict_set_item(stream, "isMedia", plist_new_bool(1));
  if (c.emit_supportsDynamicStreamID) plist_dict_set_item(stream, "supportsDynamicStreamID", plist_new_bool(1));
  plist_dict_set_item(stream, "ct", plist_new_uint(2));
  plist_dict_set_item(stream, "spf", plist_new_uint(c.frames_per_packet != 0 ? c.frames_per_packet : 352));
  plist_dict_set_item(stream, "sr", plist_new_uint(c.sample_rate != 0 ? c.sample_rate : 44100));
  plist_dict_set_item(stream, "ch", plist_new_uint(c.channels != 0 ? c.channels : 2));
  plist_dict_set_item(stream, "latencyMin", plist_new_uint(effective_latency_min(c)));
  plist_dict_set_item(stream, "latencyMax", plist_new_uint(effective_latency_max(c)));
  plist_dict_set_item(stream, "controlPort", plist_new_uint(control_port & 0xFFFF));
  plist_dict_set_item(stream, "streamConnectionID", plist_new_uint(stream_connection_id));
  plist_dict_set_item(stream, "shk", new_data(shk));
  // A cookie passed in takes precedence over the contract's magic_cookie; if both are empty, "asc"
  // is left out.
  const std::span<const uint8_t> asc = cookie.empty() ? std::span<const uint8_t>(c.magic_cookie) : cookie;
  if (!asc.empty()) plist_dict_set_item(stream, "asc", new_data(asc));
  plist_t streams = plist_new_array();
  // Setting or appending an item hands it to its parent, so from here on only the root needs an
  // owner.
  plist_array_append_item(streams, stream);
  PlistTree root(plist_new_dict());
  plist_dict_set_item(root.get(), "streams", streams);
  return plist_to_binary_bytes(root.get());
}

// Where the placeholder stands in the written list: its one occurrence, or none
// when it is missing or occurs more than once.
std::optional<size_t> only_occurrence(std::span<const uint8_t> bytes, std::span<const uint8_t> placeholder) {
  const auto first = std::search(bytes.begin(), bytes.end(), placeholder.begin(), placeholder.end());
  // The second search starts one byte after the first match, so overlapping repeats count as well.
  if (first == bytes.end() || std::search(first + 1, bytes.end(), placeholder.begin(), placeholder.end()) != bytes.end())
    return std::nullopt;
  return static_cast<size_t>(first - bytes.begin());
}

// Bounds the redraws: a very short key's placeholder is likely to occur elsewhere on every draw,
// and the loop must still end.
constexpr int kPlaceholderDraws = 4;

}  // namespace

// Appends the low n bytes of `value`, highest first: 0x1234 with n = 2 gives 12 34. Positions
// beyond the eighth byte are written as zero, because shifting a 64-bit value by 64 or more is
// undefined.
void append_be_uint(std::vector<uint8_t>& out, uint64_t value, size_t n) {
  for (size_t i = n; i > 0; --i) out.push_back(static_cast<uint8_t>(i > 8 ? 0 : value >> (8 * (i - 1))));
}

// Lengths up to 14 fit in the marker's low half, so "deviceID" starts with 58. Longer text uses 5F
// followed by an integer object: 20 characters give 5F 10 14. The bytes are copied unchanged, so
// the text must be ASCII.
std::vector<uint8_t> write_bplist_ascii_string(std::string_view text) {
  std::vector<uint8_t> out;
  if (text.size() <= 14) {
    out.push_back(static_cast<uint8_t>(0x50 + text.size()));
  } else {
    out.push_back(0x5F);
    const std::vector<uint8_t> length = uint_object(static_cast<uint32_t>(text.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::vector<uint8_t> write_setup1_bplist(std::string_view device_id, std::string_view session_uuid,
                                         uint32_t timing_port, std::string_view timing_protocol) {
  // Positions in this list are the object numbers. The first object is the dictionary: D4 for four
  // entries, then the numbers of the keys (1 to 4) and of their values (5 to 8). Adding or moving
  // an object means changing those bytes too.
  const std::vector<std::vector<uint8_t>> objects = {
      {0xD4, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
      write_bplist_ascii_string("deviceID"),
      write_bplist_ascii_string("sessionUUID"),
      write_bplist_ascii_string("timingPort"),
      write_bplist_ascii_string("timingProtocol"),
      write_bplist_ascii_string(device_id),
      write_bplist_ascii_string(session_uuid),
      uint_object(timing_port & 0xFFFF),
      write_bplist_ascii_string(timing_protocol.empty() ? "NTP" : timing_protocol),
  };
  std::vector<uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<uint8_t> offsets;
  for (const auto& object : objects) {
    // Offsets are stored in one byte, so an object starting past 255 cannot be addressed and the
    // whole list is given up. The first object starts at 8, after the magic, and the second at 17.
    // A long device id or session UUID can reach this limit.
    if (out.size() > 0xFF) return {};
    offsets.push_back(static_cast<uint8_t>(out.size()));
    out.insert(out.end(), object.begin(), object.end());
  }
  const uint64_t table_offset = out.size();
  out.insert(out.end(), offsets.begin(), offsets.end());
  // The 32-byte trailer: its first eight bytes end with the widths of an offset and of an object
  // number, one byte each. Then come the object count, the root's number (0) and the start of the
  // offset table. Larger offsets would need a different width here.
  out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0x01, 0x01});
  append_be_uint(out, objects.size(), 8);
  append_be_uint(out, 0, 8);
  append_be_uint(out, table_offset, 8);
  return out;
}

std::vector<uint8_t> build_setup1_body(const ReceiverRecord& receiver, std::string_view session_uuid,
                                       uint32_t timing_port) {
  return write_setup1_bplist(receiver_device_id(receiver), session_uuid, timing_port, "NTP");
}

// Returns an empty buffer when random bytes cannot be had or no draw gives a placeholder that
// occurs exactly once.
SecretBytes write_setup2_plist(const StreamContract& c, uint32_t control_port, uint32_t stream_connection_id,
                               std::span<const uint8_t> stream_key, std::span<const uint8_t> cookie) {
  // The key never enters the property-list library, whose trees and output
  // buffers are freed without wiping: the list is written with random bytes of
  // the key's length in its place, which are then overwritten in our own
  // wiped buffer. A placeholder that also occurs elsewhere is drawn again.
  std::vector<uint8_t> placeholder(stream_key.size());
  for (int draw = 0; draw < kPlaceholderDraws; ++draw) {
    if (!placeholder.empty() && RAND_bytes(placeholder.data(), static_cast<int>(placeholder.size())) != 1) return {};
    const std::vector<uint8_t> written = setup2_list_bytes(c, control_port, stream_connection_id, placeholder, cookie);
    // An empty key has nothing to look for: offset 0 is used and the copy below does nothing.
    const std::optional<size_t> at = placeholder.empty() ? std::optional<size_t>(0) : only_occurrence(written, placeholder);
    if (!at) continue;
    // The list moves into the wiping buffer before the key is written, so the key never touches
    // `written`. Key and placeholder have the same length, so the lengths and offsets inside the
    // list stay valid.
    SecretBytes body(written.begin(), written.end());
    std::copy(stream_key.begin(), stream_key.end(), body.begin() + static_cast<std::ptrdiff_t>(*at));
    return body;
  }
  return {};
}

SecretBytes build_setup2_body(const StreamContract& contract, uint32_t control_port, uint32_t stream_connection_id,
                              std::span<const uint8_t> stream_key) {
  // The empty cookie makes the contract's magic_cookie the source of "asc".
  return write_setup2_plist(contract, control_port, stream_connection_id, stream_key, {});
}

bool parse_setup1_response(std::span<const uint8_t> body, uint16_t& event_port, std::string& error) {
  PlistTree root = parse_binary_plist(body, error);
  if (!root) return false;
  if (!is_plist_dict(root.get())) return refuse(error, "SETUP1 response root is not a dictionary");
  if (!read_port(root.get(), "eventPort", event_port)) return refuse(error, "SETUP1 response missing valid eventPort");
  return true;
}

// Both ports are required and are read into locals first, so a refused answer leaves `reply`
// untouched. The other fields are optional and keep their earlier values when missing.
bool parse_setup2_response(std::span<const uint8_t> body, Setup2Reply& reply, std::string& error) {
  PlistTree root = parse_binary_plist(body, error);
  if (!root) return false;
  if (!is_plist_dict(root.get())) return refuse(error, "SETUP2 response root is not a dictionary");
  plist_t stream = first_stream_dict(root.get());
  uint16_t data_port = 0;
  uint16_t control_port = 0;
  if (!read_port(stream, "dataPort", data_port)) return refuse(error, "SETUP2 response missing valid dataPort");
  if (!read_port(stream, "controlPort", control_port))
    return refuse(error, "SETUP2 response missing valid controlPort");
  reply.data_port = data_port;
  reply.control_port = control_port;
  uint64_t value = 0;
  // Unlike the required ports, a timingPort of 0 is accepted; one above 65535 is ignored without
  // failing the answer.
  if (plist_value_uint(plist_dict_get_item(stream, "timingPort"), value) && value <= 65535)
    reply.timing_port = static_cast<uint16_t>(value);
  if (plist_value_uint(plist_dict_get_item(stream, "streamID"), value)) reply.stream_id = value;
  // Only the low 32 bits are kept, the width of the id sent in the request.
  if (plist_value_uint(plist_dict_get_item(stream, "streamConnectionID"), value))
    reply.stream_connection_id = static_cast<uint32_t>(value);
  return true;
}
