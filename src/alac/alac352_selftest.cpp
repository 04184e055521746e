/*
 * Runs the encoder's parts in turn on fixed input, prints what each one reports and folds the
 * results into one exit code. The cookie, the fmtp text and the Rice battery come first; then one
 * synthetic block goes through the hybrid policy and, separately, straight through the compressed
 * encoder, each packet being decoded and compared with the block. Every step runs even after an
 * earlier failure, so the printout is complete before the exit code is chosen. The environment
 * decides which kind of hybrid packet counts as a pass.
 */
#include "alac/alac352_selftest.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alac/alac352_cookie.h"
#include "alac/alac352_encoder.h"
#include "alac/alac352_hybrid.h"
#include "alac/alac352_rice.h"
#include "alac/alac352_verify.h"
#include "alac/codec/alac_config.h"

namespace {

// Prints only when asked; a missing text prints "null".
struct Printer {
  bool on = false;
  // The format attribute counts the hidden this pointer as argument 1, so the format string is
  // argument 2.
  __attribute__((format(printf, 2, 3))) void line(const char* format, ...) const {
    if (!on) return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
  }
};

const char* text(const char* t) { return t != nullptr ? t : "null"; }

// Lab mode accepts only these spellings (not "yes").
bool lab_value(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "TRUE") == 0);
}

// Two ramps of different slope that wrap inside the 16-bit range, giving long smooth stretches
// with sudden jumps. The left channel climbs by 31 and wraps at 4096: frame 132 is 2044 and frame
// 133 is -2021.
void synthetic_block(int16_t* pcm) {
  for (int i = 0; i < 352; ++i) {
    pcm[2 * i] = static_cast<int16_t>(((31 * i) & 0xFFF) - 2048);
    pcm[2 * i + 1] = static_cast<int16_t>(((17 * i) % 3072) - 1536);
  }
}

void print_cookie(const Printer& p) {
  uint8_t cookie[kAlacConfigBytes] = {};
  const size_t len = write_alac352_cookie(cookie);
  p.line("asc_len=%zu", len);
  // The first byte takes two characters and each later one three with its space, so n bytes need
  // 3n - 1 characters and the terminator.
  char hex[3 * kAlacConfigBytes + 1] = {};
  size_t at = 0;
  for (size_t i = 0; i < len; ++i) {
    at += static_cast<size_t>(std::snprintf(hex + at, sizeof hex - at, "%s%02X", i == 0 ? "" : " ", cookie[i]));
  }
  p.line("asc_hex=%s", hex);
}

void print_hybrid(const Printer& p, const Alac352EncodeResult& h) {
  // The casts on the byte counts match %zu, and the braces turn each flag into the int that %d
  // expects.
  p.line("encode_ok=%d packet_bytes=%zu used_escape=%d used_ag0_compressed=%d packet_mode=%s fallback_reason=%s "
         "ag0_candidate_bytes=%zu compressed_candidate_analyzed=%d compressed_candidate_smaller=%d "
         "compressed_internal_roundtrip_ok=%d compressed_send_blocked_by_oracle=%d compressed_send_env_enabled=%d "
         "unsafe_internal_oracle=%d rice_selftest_ok=%d left_k=%u right_k=%u candidate_bits=%u escape_bits=%u "
         "message=%s",
         int{h.encode_ok}, static_cast<size_t>(h.packet_bytes), int{h.used_escape}, int{h.used_ag0_compressed},
         text(h.packet_mode), text(h.fallback_reason), static_cast<size_t>(h.ag0_candidate_bytes),
         int{h.compressed_candidate_analyzed}, int{h.compressed_candidate_smaller},
         int{h.compressed_internal_roundtrip_ok}, int{h.compressed_send_blocked_by_oracle},
         int{h.compressed_send_env_enabled}, int{h.unsafe_internal_oracle}, int{h.rice_selftest_ok}, h.left_k,
         h.right_k, h.candidate_bits, h.escape_bits, text(h.message));
}

void print_flags(const Printer& p) {
  const Alac352RuntimeFlags f = alac352_runtime_flags(nullptr);
  p.line("runtime_flags own_ready=%d escape_ok=%d predictor_rice_connected=%d compressed_send_requires_oracle=%d "
         "compressed_send_enabled=%d heap_alloc_hot_path=%d ffmpeg_used=%d apple_fallback=%d",
         int{f.own_ready}, int{f.escape_ok}, int{f.predictor_rice_connected}, int{f.compressed_send_requires_oracle},
         int{f.compressed_send_enabled}, int{f.heap_alloc_hot_path}, int{f.ffmpeg_used}, int{f.apple_fallback});
}

}  // namespace

int run_alac352_selftest(bool print) {
  const Printer p{print};
  p.line("qoOWN_ALAC352_ENCODER_wip00008I_checkbox_only_disk_logs");
  print_cookie(p);
  char fmtp[128] = {};
  const bool fmtp_ok = write_alac352_fmtp(fmtp, sizeof fmtp) == 1;
  p.line("fmtp_ok=%d fmtp=%s", int{fmtp_ok}, fmtp_ok ? fmtp : "");
  // Runs the battery afresh to get its figures; the hybrid encode below reports the cached verdict
  // instead.
  const RiceSelftestResult rice = run_rice_residual_selftest(nullptr);
  p.line("rice_selftest_ok=%d tests=%u bits=%u message=%s", int{rice.ok}, rice.tests, rice.bits, text(rice.message));

  int16_t pcm[2 * 352];
  synthetic_block(pcm);
  Alac352EncoderState state;
  uint8_t packet[kAlac352EscapeBytes] = {};
  // Analyze, require the external oracle, allow the escape fallback. Both requests stay 0, so the
  // environment switches alone can make this call send a compressed packet.
  const Alac352HybridPolicy policy{1, 1, 1, 0, 0};
  const Alac352EncodeResult h = encode_hybrid_packet(state, nullptr, pcm, 352, packet, sizeof packet, policy);
  print_hybrid(p, h);
  const Alac352VerifyResult esc = verify_escape_packet(packet, h.packet_bytes, pcm, 352);
  // An escape packet passes this check too, because verify_ag0_packet accepts the escape form, so
  // ag0.ok alone does not show that the packet was compressed.
  const Alac352VerifyResult ag0 = verify_ag0_packet(&state, packet, h.packet_bytes, pcm, 352);
  p.line("escape_roundtrip_ok=%d frames=%u message=%s", int{esc.ok}, esc.frames, text(esc.message));
  p.line("ag0_compressed_roundtrip_ok=%d frames=%u message=%s", int{ag0.ok}, ag0.frames, text(ag0.message));

  uint8_t direct[kAlac352EscapeBytes] = {};
  // The hybrid call normally sends the escape packet; this direct call exercises the compressed
  // encoder whatever the environment says. Whether its packet is smaller is printed but not
  // judged.
  const Alac352EncodeResult d = encode_ag0_packet(state, pcm, 352, direct, sizeof direct);
  const Alac352VerifyResult dv = verify_ag0_packet(&state, direct, d.packet_bytes, pcm, 352);
  p.line("direct_ag0_ok=%d direct_ag0_bytes=%zu direct_ag0_smaller=%d direct_ag0_roundtrip_ok=%d direct_ag0_message=%s",
         int{d.encode_ok}, static_cast<size_t>(d.packet_bytes), int{d.packet_bytes < kAlac352EscapeBytes}, int{dv.ok},
         text(dv.message));
  print_flags(p);
  if (print) std::fflush(stdout);

  // Basic failures come first, so code 1 hides any fault in the hybrid packet.
  if (!fmtp_ok || !rice.ok || !h.encode_ok || !d.encode_ok || !dv.ok) return 1;
  // Both switches are needed: with just one of them the policy above still falls back to the
  // escape packet, and the last check applies.
  if (lab_value("QOALAC352_ENABLE_COMPRESSED_SEND") && lab_value("QOALAC352_ALLOW_INTERNAL_ORACLE_COMPRESSED")) {
    return h.used_ag0_compressed && !h.used_escape && ag0.ok ? 0 : 2;
  }
  // A full block must give an escape packet of exactly the full size.
  return h.used_escape && h.packet_bytes == kAlac352EscapeBytes && esc.ok ? 0 : 3;
}
