/*
 * Turns a block of interleaved 16-bit stereo samples into one packet, by one of two routes that
 * encode_ag0_packet chooses between. The mirror route encodes into a scratch buffer using the
 * stream's history, then copies the packet out if it fits. The legacy route writes straight into
 * the caller's buffer and uses no history. Both start from the same preset record, and encode_ok
 * stays false until a complete packet is in the output.
 */
#include "alac/alac352_encoder.h"

#include <cstring>

#include "alac/alac352_bitstream.h"
#include "alac/alac352_golomb.h"
#include "alac/alac352_rice.h"
#include "alac/codec/alac_format.h"

namespace {

// Room for the largest coding the mirror tries before it falls back to the
// escape form: 704 residuals of at most a 26-bit code and a 25-bit zero-run
// code each, plus the headers and coefficients.
constexpr size_t kMirrorScratchBytes = 8192;
// 8192 bytes are 65536 bits, against 704 * 51 + 1024 = 36928 needed. Raising the frame limit or
// the code lengths means redoing this sum.
static_assert(kMirrorScratchBytes * 8 > 704 * (26 + 25) + 1024);

// Presets describe a compressed candidate that has not been decided. A failed call returns them
// largely unchanged, so callers must look at encode_ok before the payload flags.
Alac352EncodeResult mirror_start() {
  Alac352EncodeResult r;
  r.compressed_payload = true;
  r.used_ag0_compressed = true;
  r.compressed_send_blocked_by_oracle = true;
  r.ag0_apple_parity_mirror_available = true;
  r.ag0_apple_parity_mirror_enabled = true;
  r.packet_mode = "ag0_apple_parity_mirror_candidate";
  r.fallback_reason = "not decided";
  r.message = "not run";
  return r;
}

void fill_mirror_success(Alac352EncodeResult& r, const AlacStereoDecision& d, uint64_t bytes, uint64_t bits) {
  r.encode_ok = true;
  r.packet_bytes = bytes;
  r.ag0_candidate_bytes = bytes;
  r.packet_bits = static_cast<uint32_t>(bits);
  r.candidate_bits = static_cast<uint32_t>(bits);
  r.escape_bits = d.escape_bits + 10;
  r.compressed_candidate_analyzed = true;
  // Measured against the full 352-frame escape packet, also when the block is shorter.
  r.compressed_candidate_smaller = bytes < kAlac352EscapeBytes;
  r.rice_selftest_ok = rice_selftest_verdict();
  // Replaces the presets from mirror_start, since the encoder may have chosen the escape form
  // after all.
  r.used_escape = d.escape;
  r.used_ag0_compressed = !d.escape;
  r.compressed_payload = !d.escape;
  r.ag0_apple_parity_mirror_used = true;
  r.ag0_apple_parity_mirror_escape = d.escape;
  r.ag0_mirror_mix_res = d.mix_res;
  r.ag0_mirror_num_u = d.num_u;
  r.ag0_mirror_num_v = d.num_v;
  r.ag0_mirror_bits_u = d.bits_u;
  r.ag0_mirror_bits_v = d.bits_v;
  r.packet_mode = d.escape ? "ag0_apple_parity_mirror_escape" : "ag0_apple_parity_mirror_compressed";
  r.fallback_reason = d.escape ? "apple_encoder_escape_decision_mirrored" : "candidate_encoded_but_not_yet_promoted";
  r.message = d.escape ? "WIP00008E mirrored Apple escape decision" : "WIP00008E mirrored Apple EncodeStereo compressed candidate";
}

// The legacy layout's fixed header through the U parameter bytes.
bool put_legacy_head(Alac352BitStream& s, uint32_t frames) {
  const bool partial = frames != kAlac352Frames;
  // The last 4-bit field is 8 when an explicit frame count follows and 0 otherwise. The head takes
  // 55 bits for a full block and 87 for a partial one, because of the extra 32-bit count.
  bool ok = put_bits(s, kAlacElementCpe, 3) && put_bits(s, 0, 4) && put_bits(s, 0, 12) &&
            put_bits(s, partial ? 8u : 0u, 4);
  if (ok && partial) ok = put_bits(s, frames, 32);
  return ok && put_bits(s, 0, 8) && put_bits(s, 0, 8) && put_bits(s, kAlacDenShift, 8) && put_bits(s, 0x80, 8);
}

// Returns null on success, otherwise a static failure text. The arrays hold 352 entries, so frames
// must have passed alac352_argument_problem beforehand.
const char* write_legacy(Alac352BitStream& s, const int16_t* pcm, uint32_t frames) {
  int32_t left[kAlac352Frames];
  int32_t right[kAlac352Frames];
  for (uint32_t i = 0; i < frames; ++i) {
    left[i] = pcm[2 * i];
    right[i] = pcm[2 * i + 1];
  }
  const bool head = put_legacy_head(s, frames);
  if (!head || !encode_adaptive_golomb(s, left, frames, kAlacStereoChanBits16, nullptr)) {
    return "AG0 left adaptive-Golomb encode failed";
  }
  // The right channel's two parameter bytes come after the left channel's coded samples, not in
  // the head. A reader of this layout has to follow the same order.
  if (!put_bits(s, kAlacDenShift, 8) || !put_bits(s, 0x80, 8) ||
      !encode_adaptive_golomb(s, right, frames, kAlacStereoChanBits16, nullptr)) {
    return "AG0 right adaptive-Golomb encode failed";
  }
  // Counts the 3-bit end tag before rounding up to a byte. At position 100 the tag reaches 103 and
  // 1 zero bit is added; at 101 it reaches 104 and the outer modulo turns 8 into 0.
  const uint32_t padding = static_cast<uint32_t>((8 - (s.position + 3) % 8) % 8);
  if (!put_bits(s, kAlacElementEnd, 3) || !put_bits(s, 0, padding)) return "AG0 compressed bitwriter overflow";
  return nullptr;
}

Alac352EncodeResult encode_legacy(const int16_t* pcm, uint32_t frames, uint8_t* out, uint64_t capacity) {
  Alac352EncodeResult r = mirror_start();
  // Undoes the mirror-specific presets, as this route does not involve the mirror.
  r.packet_mode = "unknown";
  r.ag0_apple_parity_mirror_available = false;
  r.ag0_apple_parity_mirror_enabled = false;
  if (const char* problem = alac352_argument_problem(pcm, frames, out, capacity)) {
    r.message = problem;
    return r;
  }
  // Required because put_bits only ORs: leftover bits in the buffer would mix into the packet. The
  // whole capacity is cleared, not just the bytes used.
  std::memset(out, 0, capacity);
  Alac352BitStream s = alac352_writer(out, capacity);
  if (const char* failure = write_legacy(s, pcm, frames)) {
    // A failed write can stop inside a byte, so the size is rounded up; after success the padding
    // makes the division exact.
    r.packet_bytes = (s.position + 7) / 8;
    r.message = failure;
    return r;
  }
  r.encode_ok = true;
  r.packet_bytes = s.position / 8;
  r.ag0_candidate_bytes = r.packet_bytes;
  r.packet_bits = static_cast<uint32_t>(s.position);
  r.candidate_bits = r.packet_bits;
  r.escape_bits = static_cast<uint32_t>(kAlac352EscapeBytes * 8);
  r.compressed_candidate_analyzed = true;
  r.compressed_candidate_smaller = r.packet_bytes < kAlac352EscapeBytes;
  r.rice_selftest_ok = rice_selftest_verdict();
  r.packet_mode = "ag0_candidate";
  r.fallback_reason = "candidate_encoded_but_not_yet_promoted";
  r.message = "WIP00008E AG0/no-predictor compressed candidate encoded";
  return r;
}

}  // namespace

void encode_apple_parity_mirror(Alac352EncoderState& state, Alac352EncodeResult& result, const int16_t* pcm,
                                uint32_t frames, uint8_t* out, uint64_t capacity) {
  result = mirror_start();
  // Bad arguments return before the history is touched.
  if (const char* problem = alac352_argument_problem(pcm, frames, out, capacity)) {
    result.message = problem;
    return;
  }
  int32_t mix_u[kAlac352Frames] = {};
  int32_t mix_v[kAlac352Frames] = {};
  int32_t residual_u[kAlac352Frames] = {};
  int32_t residual_v[kAlac352Frames] = {};
  const AlacStereoWork work{mix_u, mix_v, residual_u, residual_v};
  uint8_t packet[kMirrorScratchBytes];
  AlacBitWriter writer;
  alac_bits_writer_init(writer, packet, sizeof packet);
  AlacStereoDecision decision;
  // The history carries over from block to block, so blocks of one stream must come through the
  // same state in order.
  alac_encode_stereo16(state.history, pcm, frames, kAlac352Frames, work, writer, decision);
  const uint64_t bits = alac_bits_position(writer);
  const uint64_t bytes = bits / 8;
  // Fails when no whole byte was produced, the packet exceeds the caller's capacity, or the
  // scratch writer overflowed. At this point out is still unwritten.
  if (bytes == 0 || bytes > capacity || writer.overflow) {
    result.packet_bytes = bytes;
    result.message = "Apple-parity mirror output buffer too small";
    result.fallback_reason = "output_buffer_too_small_for_ag0_apple_parity_mirror";
    return;
  }
  std::memcpy(out, packet, bytes);
  fill_mirror_success(result, decision, bytes, bits);
}

Alac352EncodeResult encode_ag0_packet(Alac352EncoderState& state, const int16_t* pcm, uint32_t frames, uint8_t* out,
                                      uint64_t capacity) {
  // Both switches are looked up per call, so a change applies from the next packet. The second is
  // read only after the mirror has failed; if it is off, the mirror's failure record is what the
  // caller gets.
  if (!env_flag_yes("QOALAC352_DISABLE_APPLE_PARITY_MIRROR")) {
    Alac352EncodeResult mirrored;
    encode_apple_parity_mirror(state, mirrored, pcm, frames, out, capacity);
    if (mirrored.encode_ok || !env_flag_yes("QOALAC352_ALLOW_LEGACY_AG0_NO_PREDICTOR_FALLBACK")) return mirrored;
  }
  return encode_legacy(pcm, frames, out, capacity);
}
