/*
 * Decodes one packet with a fresh decoder and compares the result with the source PCM, filling a
 * report on the way. The inputs are recorded first; then the arguments, the cookie and the decoder
 * set-up are checked in turn, and the first failure names itself in message and ends the call.
 * After an early exit the report therefore still shows the sizes and the PCM hash, while the flags
 * of steps not reached stay 0.
 */
#include "alac/alac_reference_decode.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "alac/alac352_cookie.h"
#include "alac/alac352_encode_result.h"
#include "alac/codec/alac_decoder.h"
#include "core/text.h"

namespace {

constexpr size_t kMaxReferencePacket = 65536;

void copy_cookie_fields(const AlacCookieContract& c, AlacReferenceDecodeReport& r) {
  r.magic_cookie_raw24_or_valid_wrapped = c.raw24_or_wrapped;
  r.cookie_frame_length = c.frameLength;
  r.cookie_sample_rate = c.sampleRate;
  r.cookie_max_run = c.maxRun;
  r.cookie_compatible_version = c.compatibleVersion;
  r.cookie_bit_depth = c.bitDepth;
  r.cookie_pb = c.pb;
  r.cookie_mb = c.mb;
  r.cookie_kb = c.kb;
  r.cookie_num_channels = c.numChannels;
}

// Leaves passed at the 0 it got from the reset. Only the pointer is stored, so message must
// outlive the report; the callers pass string literals.
bool finish(AlacReferenceDecodeReport& r, const char* message) {
  r.message = message;
  return false;
}

void decode_into_report(AlacDecoder& decoder, const uint8_t* packet, size_t length, const int16_t* pcm,
                        AlacReferenceDecodeReport& r) {
  std::vector<uint8_t> copy;
  // An allocation failure becomes a message instead of an exception, and decode_status keeps its
  // -1.
  try {
    copy.assign(packet, packet + length);
  } catch (const std::bad_alloc&) {
    r.message = "packet_copy_alloc_failed";
    return;
  }
  // Zeroed so that the hash and the comparison read defined values even when the decoder writes
  // less than the full 704 samples.
  int16_t out[2 * kAlac352Frames] = {};
  uint32_t frames = 0;
  r.decode_status = alac_decoder_decode(decoder, copy.data(), copy.size(), out, kAlac352Frames, 2, &frames);
  r.decode_ok = r.decode_status == 0 ? 1 : 0;
  r.decoded_frames = frames;
  // Judged apart from the bytes: if decoding stopped early in a block with a silent tail, the
  // zeros in out would still match the PCM.
  r.frame_count_ok = frames == kAlac352Frames ? 1 : 0;
  r.decoded_hash = alac_fnv1a64(out, sizeof out);
  r.byte_exact_ok = r.decode_ok && r.frame_count_ok && std::memcmp(out, pcm, sizeof out) == 0 ? 1 : 0;
  r.passed = r.init_ok && r.byte_exact_ok ? 1 : 0;
  r.message = r.passed ? "apple_reference_decode_pcm_byte_exact" : "apple_reference_decode_mismatch";
}

}  // namespace

uint64_t alac_fnv1a64(const void* bytes, size_t length) {
  if (bytes == nullptr) return fnv1a64({});
  return fnv1a64({static_cast<const uint8_t*>(bytes), length});
}

bool check_cookie_for_decoder(const uint8_t* cookie, size_t length, uint32_t frame_length,
                              AlacReferenceDecodeReport* report) {
  AlacCookieContract contract;
  const bool ok = alac352_cookie_contract_exact(cookie, length, frame_length, contract);
  // The fields are copied whatever the verdict, so a rejected cookie can be examined in the
  // report.
  if (report != nullptr) {
    copy_cookie_fields(contract, *report);
    report->magic_cookie_valid = ok ? 1 : 0;
  }
  return ok;
}

bool reference_decode_packet(const uint8_t* cookie, size_t cookie_length, const uint8_t* packet, size_t packet_length,
                             const int16_t* pcm, uint32_t frames, AlacReferenceDecodeReport* report) {
  AlacReferenceDecodeReport local;
  AlacReferenceDecodeReport& r = report != nullptr ? *report : local;
  // Clears a reused report, so that no flag of an earlier packet survives.
  r = AlacReferenceDecodeReport{};
  r.available = 1;
  r.decode_requested = 1;
  r.expected_frames = frames;
  r.channels = 2;
  r.bit_depth = 16;
  r.asc_len = cookie_length;
  r.alac_bytes = packet_length;
  r.pcm_bytes = uint64_t{frames} * 4;
  // This hash runs before the frame count is checked, so a non-null pcm must really hold frames *
  // 4 bytes, 1408 for 352 frames.
  r.pcm_hash = alac_fnv1a64(pcm, pcm == nullptr ? 0 : r.pcm_bytes);
  // Marks steps that have not run, since a status of 0 would read as success.
  r.init_status = -1;
  r.decode_status = -1;
  r.message = "submitted";
  if (cookie == nullptr || cookie_length == 0) return finish(r, "missing_magic_cookie");
  if (packet == nullptr || packet_length == 0) return finish(r, "missing_alac_packet");
  if (pcm == nullptr || frames == 0) return finish(r, "missing_original_pcm");
  // The comparison later reads a fixed 1408 bytes of pcm, so a block of another length must not
  // get past this point.
  if (frames != kAlac352Frames) return finish(r, "frame_count_not_exact_352_contract");
  if (!check_cookie_for_decoder(cookie, cookie_length, kAlac352Frames, &r)) {
    return finish(r, "invalid_magic_cookie_contract_before_decoder_init");
  }
  AlacDecoder decoder;
  r.init_status = alac_decoder_init(decoder, cookie, cookie_length);
  r.init_ok = r.init_status == 0 ? 1 : 0;
  if (!r.init_ok) return finish(r, "decoder_init_failed");
  // Tested after set-up, so an oversized packet is still reported with init_ok 1.
  if (packet_length > kMaxReferencePacket) return finish(r, "packet_too_large_for_reference_oracle");
  decode_into_report(decoder, packet, packet_length, pcm, r);
  return r.passed != 0;
}

bool reference_decode_matches(const uint8_t* cookie, size_t cookie_length, const uint8_t* packet,
                              size_t packet_length, const int16_t* pcm, uint32_t frames) {
  return reference_decode_packet(cookie, cookie_length, packet, packet_length, pcm, frames, nullptr);
}
