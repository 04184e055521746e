// The own verifiers, the header line and the reference decode on arbitrary
// packets. The first byte picks the expected frame count; the packet is
// checked against a fixed PCM block.
#include <cstddef>
#include <cstdint>

#include "alac/alac352_cookie.h"
#include "alac/alac352_verify.h"
#include "alac/alac_packet_header.h"
#include "alac/alac_reference_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static int16_t pcm[2 * 352];
  const uint32_t frames = data[0] < 8 ? 352 : data[0];
  const uint8_t* packet = data + 1;
  const size_t length = size - 1;
  (void)verify_escape_packet(packet, length, pcm, frames);
  (void)verify_mirror_packet(packet, length, pcm, frames);
  (void)verify_ag0_packet(nullptr, packet, length, pcm, frames);
  char line[512];
  (void)describe_alac_packet_header(packet, length, line, sizeof line);
  uint8_t cookie[24];
  (void)write_alac352_cookie(cookie);
  AlacReferenceDecodeReport report;
  (void)reference_decode_packet(cookie, sizeof cookie, packet, length, pcm, 352, &report);
  // The same bytes as a cookie, raw or wrapped.
  AlacCookieContract contract;
  (void)qoalac352_validate_magic_cookie_contract(packet, length, 0, &contract);
  return 0;
}
