/*
 * Decodes finished packets and compares them sample by sample with the PCM they were made from.
 * Three forms are handled: the escape packet, the mirror form with prediction and stereo mixing,
 * and a legacy form that codes the plain samples of each channel. verify_ag0_packet tries the
 * mirror reader first and turns to the legacy reader only on the kNotMirror answer. Each reader
 * takes the fields strictly in stream order and stops at the first mismatch, and the frames value
 * of a failure tells how far it came.
 */
#include "alac/alac352_verify.h"

#include <cstring>

#include "alac/alac352_bitstream.h"
#include "alac/alac352_encode_result.h"
#include "alac/alac352_golomb.h"
#include "alac/codec/alac_bits.h"
#include "alac/codec/alac_format.h"
#include "alac/codec/alac_golomb.h"
#include "alac/codec/alac_matrix.h"
#include "alac/codec/alac_predictor.h"

namespace {

// More than a message: verify_ag0_packet compares this text to choose the legacy reader, so no
// other failure may use it.
constexpr const char* kNotMirror = "not_apple_mirror_compressed_candidate";

Alac352VerifyResult fail(const char* message, uint32_t frames) { return {false, frames, message}; }

// Reads a field of the own cursor; a packet ending inside it reads as a
// value no check accepts.
uint32_t field(Alac352BitStream& s, uint32_t n) {
  // The fields read this way are at most 12 bits wide, so all ones in 32 bits cannot be a real
  // value.
  uint32_t v = 0;
  return get_bits(s, n, v) ? v : 0xFFFFFFFFu;
}

struct Head {
  uint32_t flags = 0;
  uint32_t frames = 0;
};

}  // namespace

Alac352VerifyResult verify_escape_packet(const uint8_t* packet, size_t length, const int16_t* pcm,
                                         uint32_t expected_frames) {
  if (pcm == nullptr || packet == nullptr || length == 0) return fail("null input", 0);
  Alac352BitStream s = alac352_reader(packet, length);
  if (field(s, 3) != kAlacElementCpe) return fail("missing ID_CPE", 0);
  if (field(s, 4) != 0) return fail("unexpected CPE instance tag", 0);
  if (field(s, 12) != 0) return fail("segment reserved bits are not zero", 0);
  uint32_t flags = 0;
  // Read directly, because the all-ones value from field would look like a set of flags.
  if (!get_bits(s, 4, flags)) return fail("missing segment flags", 0);
  // Bit 1 marks uncompressed samples, bits 2 and 4 a count of shifted bytes, and bit 8 a 32-bit
  // frame count that follows the flags.
  if ((flags & 1) == 0) return fail("not an escape packet", 0);
  if ((flags & 6) != 0) return fail("shifted-byte escape packet not expected for PCM16", 0);
  uint32_t frames = kAlac352Frames;
  if ((flags & 8) != 0 && !get_bits(s, 32, frames)) return fail("missing partial frame length", 0);
  // Equality with the caller's count also bounds the loop below, which indexes pcm by frames.
  if (frames != expected_frames) return fail("decoded frame count mismatch", frames);
  for (uint32_t i = 0; i < frames; ++i) {
    uint32_t l = 0;
    uint32_t r = 0;
    // Here and in the comparison below, the frames value is the index of the failing frame.
    if (!get_bits(s, 16, l) || !get_bits(s, 16, r)) return fail("packet ended inside PCM payload", i);
    if (static_cast<int16_t>(l) != pcm[2 * i] || static_cast<int16_t>(r) != pcm[2 * i + 1]) {
      return fail("PCM mismatch", i);
    }
  }
  if (field(s, 3) != kAlacElementEnd) return fail("missing ID_END", frames);
  return {true, frames, "own WIP00008E escape roundtrip ok"};
}

namespace {

struct MirrorChannel {
  uint32_t order = 0;
  int16_t coefs[kAlacCoefRows] = {};
};

// Reads one channel's predictor header. The second byte holds 100 in its top three bits and the
// order in the low five, so 0x84 means order 4. The order is checked before the loop because it
// bounds the writes into coefs.
bool read_mirror_channel(AlacBitReader& r, MirrorChannel& c) {
  const uint32_t mode_den = alac_bits_read(r, 8);
  const uint32_t pb_order = alac_bits_read(r, 8);
  c.order = pb_order & 0x1F;
  if (mode_den != kAlacDenShift || (pb_order & 0xE0) != 0x80 || c.order < 1 || c.order > kAlacCoefRows) return false;
  for (uint32_t k = 0; k < c.order; ++k) c.coefs[k] = static_cast<int16_t>(alac_bits_read(r, 16));
  return true;
}

Alac352VerifyResult compare_pcm(const int16_t* decoded, const int16_t* pcm, uint32_t frames) {
  for (uint32_t i = 0; i < 2 * frames; ++i) {
    // Samples are interleaved, so halving the index gives the frame: sample 7 is the right channel
    // of frame 3.
    if (decoded[i] != pcm[i]) return fail("Apple-parity mirror PCM mismatch", i / 2);
  }
  return {true, frames, "WIP00008E Apple-parity mirror compressed roundtrip ok"};
}

// Continues right after the header that verify_mirror_packet has read, so the reader must stand on
// the first sample.
Alac352VerifyResult verify_mirror_escape(AlacBitReader& r, const int16_t* pcm, uint32_t frames) {
  for (uint32_t i = 0; i < 2 * frames; ++i) {
    if (static_cast<int16_t>(alac_bits_read(r, 16)) != pcm[i]) return fail("apple-mirror escape PCM mismatch", i / 2);
  }
  if (alac_bits_read(r, 3) != kAlacElementEnd) return fail("missing ID_END", frames);
  return {true, frames, "WIP00008E Apple-parity mirror escape roundtrip ok"};
}

Alac352VerifyResult verify_mirror_compressed(AlacBitReader& r, const int16_t* pcm, uint32_t frames) {
  const uint32_t mix_bits = alac_bits_read(r, 8);
  const uint32_t mix_res = alac_bits_read(r, 8);
  // This answer passes the packet on to the legacy reader, which expects 0 in both bytes.
  if (mix_bits != kAlacDefaultMixBits || mix_res > kAlacMaxMixRes) return fail(kNotMirror, frames);
  MirrorChannel u;
  MirrorChannel v;
  // Both predictor headers come before the first residual; the legacy form instead places each
  // channel's parameters directly before its own residuals.
  if (!read_mirror_channel(r, u)) return fail("unexpected U mirror params", frames);
  if (!read_mirror_channel(r, v)) return fail("unexpected V mirror params", frames);
  int32_t residual_u[kAlac352Frames] = {};
  int32_t residual_v[kAlac352Frames] = {};
  int32_t signal_u[kAlac352Frames] = {};
  int32_t signal_v[kAlac352Frames] = {};
  const AlacGolombParams params =
      alac_golomb_setup(kAlacDefaultMb, kAlacDefaultPb, kAlacDefaultKb, frames, frames, kAlacDefaultMaxRun);
  // The residuals of U and V follow each other in one bit stream, so V can be found only after U
  // has been decoded completely.
  if (alac_golomb_decode(params, r, residual_u, frames, kAlacStereoChanBits16) != 0) return fail("U dyn_decomp failed", frames);
  if (alac_golomb_decode(params, r, residual_v, frames, kAlacStereoChanBits16) != 0) return fail("V dyn_decomp failed", frames);
  // Undoes the encoder's steps in reverse: prediction per channel first, then the stereo mix,
  // which needs both finished signals.
  alac_unpredict(residual_u, signal_u, frames, u.coefs, u.order, kAlacStereoChanBits16, kAlacDenShift);
  alac_unpredict(residual_v, signal_v, frames, v.coefs, v.order, kAlacStereoChanBits16, kAlacDenShift);
  int16_t decoded[2 * kAlac352Frames];
  alac_unmix16(signal_u, signal_v, decoded, 2, frames, mix_bits, static_cast<int32_t>(mix_res));
  // Checked before the samples, so a decode that lost its place in the stream is reported as a
  // missing end and not as a PCM mismatch.
  if (alac_bits_read(r, 3) != kAlacElementEnd) return fail("missing ID_END", frames);
  return compare_pcm(decoded, pcm, frames);
}

}  // namespace

// Reads the common header, then hands the same reader to the escape or the compressed check. A
// packet that does not open with a channel pair gets the kNotMirror answer.
Alac352VerifyResult verify_mirror_packet(const uint8_t* packet, size_t length, const int16_t* pcm,
                                         uint32_t expected_frames) {
  if (packet == nullptr || length == 0 || pcm == nullptr) return fail("null input", 0);
  AlacBitReader r;
  alac_bits_reader_init(r, packet, length);
  if (alac_bits_read(r, 3) != kAlacElementCpe) return fail(kNotMirror, 0);
  if (alac_bits_read(r, 4) != 0) return fail("unexpected CPE instance", 0);
  if (alac_bits_read(r, 12) != 0) return fail("reserved bits not zero", 0);
  const uint32_t flags = alac_bits_read(r, 4);
  uint32_t frames = kAlac352Frames;
  if ((flags & 8) != 0) {
    // The count comes in two halves, high one first: 0 and then 100 give 100 frames.
    frames = alac_bits_read(r, 16) << 16;
    frames |= alac_bits_read(r, 16);
  }
  // The upper limit protects the fixed arrays of verify_mirror_compressed, which hold
  // kAlac352Frames values.
  if (frames != expected_frames || frames < 1 || frames > kAlac352Frames) return fail("frame count mismatch", frames);
  if ((flags & 1) != 0) return verify_mirror_escape(r, pcm, frames);
  if ((flags & 6) != 0) return fail("shifted bytes unsupported for PCM16 mirror", frames);
  return verify_mirror_compressed(r, pcm, frames);
}

namespace {

// The left operand is read first, which matches the stream order. 0x80 is the same byte as in the
// mirror form with order 0: no predictor, so the decoded residuals are the samples themselves.
bool legacy_params(Alac352BitStream& s) { return field(s, 8) == kAlacDenShift && field(s, 8) == 0x80; }

// Starts again from the first bit with its own cursor, because the mirror attempt has already
// consumed part of its reader.
Alac352VerifyResult verify_legacy(const uint8_t* packet, size_t length, const int16_t* pcm, uint32_t expected) {
  Alac352BitStream s = alac352_reader(packet, length);
  if (field(s, 3) != kAlacElementCpe) return fail("missing ID_CPE", 0);
  if (field(s, 4) != 0) return fail("unexpected CPE instance", 0);
  if (field(s, 12) != 0) return fail("reserved bits not zero", 0);
  uint32_t flags = 0;
  if (!get_bits(s, 4, flags)) return fail("missing flags", 0);
  if ((flags & 1) != 0) return fail("not compressed", 0);
  if ((flags & 6) != 0) return fail("shifted bytes unsupported in AG0 verifier", 0);
  uint32_t frames = kAlac352Frames;
  if ((flags & 8) != 0 && !get_bits(s, 32, frames)) return fail("missing partial frames", 0);
  // The upper limit must hold before the decoder fills left and right, which have room for
  // kAlac352Frames values.
  if (frames != expected || frames > kAlac352Frames) return fail("frame count mismatch", frames);
  // Two separate reads, the mix shift and then the mix weight; both are 0 when the channels are
  // stored unmixed.
  if (field(s, 8) != 0 || field(s, 8) != 0) return fail("not separated stereo", frames);
  int32_t left[kAlac352Frames] = {};
  int32_t right[kAlac352Frames] = {};
  if (!legacy_params(s)) return fail("unexpected U params", frames);
  if (!decode_adaptive_golomb(s, left, frames, kAlacStereoChanBits16)) return fail("U dyn_decomp failed", frames);
  if (!legacy_params(s)) return fail("unexpected V params", frames);
  if (!decode_adaptive_golomb(s, right, frames, kAlacStereoChanBits16)) return fail("V dyn_decomp failed", frames);
  if (field(s, 3) != kAlacElementEnd) return fail("missing ID_END", frames);
  for (uint32_t i = 0; i < frames; ++i) {
    if (static_cast<int16_t>(left[i]) != pcm[2 * i] || static_cast<int16_t>(right[i]) != pcm[2 * i + 1]) {
      return fail("AG0 PCM mismatch", i);
    }
  }
  return {true, frames, "WIP00008E AG0 compressed internal roundtrip ok"};
}

}  // namespace

// The encoder state is not used, so the answer depends on the packet and the PCM alone.
Alac352VerifyResult verify_ag0_packet(const Alac352EncoderState*, const uint8_t* packet, size_t length,
                                      const int16_t* pcm, uint32_t expected_frames) {
  if (packet == nullptr || length == 0 || pcm == nullptr) return fail("null input", 0);
  const Alac352VerifyResult mirrored = verify_mirror_packet(packet, length, pcm, expected_frames);
  // Any other mirror failure is final, which keeps its more exact message from being replaced by
  // one of the legacy reader.
  if (mirrored.ok || std::strcmp(mirrored.message, kNotMirror) != 0) return mirrored;
  return verify_legacy(packet, length, pcm, expected_frames);
}
