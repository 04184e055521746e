/*
 * Reads the leading bit fields of a packet and prints them, with the hex of its first bytes, as
 * one line of text. Reading stops at the first field that does not fit; fields not reached keep
 * their zeros, so a line with valid=false can still be partly meaningful.
 */
#include "alac/alac_packet_header.h"

#include <cstdio>

#include "alac/alac352_bitstream.h"

namespace {

struct HeaderFields {
  uint32_t element_id = 0, element_tag = 0, reserved12 = 0, flags = 0, explicit_frames = 0;
  uint32_t mix_bits = 0, mix_res = 0, u_mode_den = 0, u_pb_order = 0;
};

// Reads the fields in order until one would pass the end; false then.
bool read_header(Alac352BitStream& s, HeaderFields& h) {
  bool ok = get_bits(s, 3, h.element_id) && get_bits(s, 4, h.element_tag) && get_bits(s, 12, h.reserved12) &&
            get_bits(s, 4, h.flags);
  // Flag bit 3 announces a 32-bit frame count, and bit 0 (escape) ends the header early as a
  // success. Flags 0 read 23 + 32 = 55 bits, flags 8 read 87, flags 1 only 23.
  if (ok && (h.flags & 8) != 0) ok = get_bits(s, 32, h.explicit_frames);
  if (!ok || (h.flags & 1) != 0) return ok;
  return get_bits(s, 8, h.mix_bits) && get_bits(s, 8, h.mix_res) && get_bits(s, 8, h.u_mode_den) &&
         get_bits(s, 8, h.u_pb_order);
}

}  // namespace

bool describe_alac_packet_header(const uint8_t* packet, size_t length, char* text, size_t size) {
  if (text == nullptr || size == 0) return false;
  if (packet == nullptr || length == 0) {
    std::snprintf(text, size, "valid=false,reason=null_or_empty_packet");
    return false;
  }
  // Sixteen bytes make 32 digits plus the terminator.
  char hex[33] = {};
  for (size_t i = 0; i < length && i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", packet[i]);
  Alac352BitStream s = alac352_reader(packet, length);
  HeaderFields h;
  const bool valid = read_header(s, h);
  // Two bytes are split for printing: 0x49 gives uMode 4 and uDenShift 9, and 0x88 gives uPbFactor
  // 4 and uNumCoefs 8.
  std::snprintf(text, size,
                "valid=%s,first16_hex=%s,element_id=%u,element_tag=%u,reserved12=%u,flags=0x%X,partial=%u,"
                "bytesShifted=%u,escape=%u,explicitFrames=%u,mixBits=%u,mixRes=%u,uMode=%u,uDenShift=%u,"
                "uPbFactor=%u,uNumCoefs=%u,nextBit=%zu",
                valid ? "true" : "false", hex, h.element_id, h.element_tag, h.reserved12, h.flags, (h.flags >> 3) & 1,
                (h.flags >> 1) & 3, h.flags & 1, h.explicit_frames, h.mix_bits, h.mix_res, h.u_mode_den >> 4,
                h.u_mode_den & 0xF, h.u_pb_order >> 5, h.u_pb_order & 0x1F, static_cast<size_t>(s.position));
  return valid;
}
