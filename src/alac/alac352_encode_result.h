#pragma once
// The result record of every own ALAC352 encode entry point. All texts are
// static strings; the record owns nothing.
#include <cstdint>

struct Alac352EncodeResult {
  bool encode_ok = false;
  uint64_t packet_bytes = 0;
  bool used_escape = false;
  bool compressed_payload = false;
  bool used_ag0_compressed = false;
  bool compressed_candidate_analyzed = false;
  bool compressed_candidate_smaller = false;
  bool compressed_send_blocked_by_oracle = false;
  bool compressed_internal_roundtrip_ok = false;
  bool external_oracle_ok = false;
  bool compressed_send_env_enabled = false;
  bool unsafe_internal_oracle = false;
  bool external_oracle_available = false;
  bool external_oracle_attempted = false;
  uint64_t ag0_candidate_bytes = 0;
  uint32_t packet_bits = 0;
  bool ag0_apple_parity_mirror_available = false;
  bool ag0_apple_parity_mirror_used = false;
  bool ag0_apple_parity_mirror_escape = false;
  bool ag0_apple_parity_mirror_enabled = false;
  uint32_t ag0_mirror_mix_res = 0;
  uint32_t ag0_mirror_num_u = 0;
  uint32_t ag0_mirror_num_v = 0;
  uint32_t ag0_mirror_bits_u = 0;
  uint32_t ag0_mirror_bits_v = 0;
  const char* packet_mode = nullptr;
  const char* fallback_reason = nullptr;
  bool rice_selftest_ok = false;
  uint32_t left_k = 0;
  uint32_t right_k = 0;
  uint32_t candidate_bits = 0;
  uint32_t escape_bits = 0;
  const char* message = nullptr;
};

// The starting point of the escape writer and the hybrid: nothing written,
// the escape form assumed and held back, no decision made.
[[nodiscard]] inline Alac352EncodeResult alac352_undecided_result() {
  Alac352EncodeResult r;
  r.used_escape = true;
  r.compressed_send_blocked_by_oracle = true;
  r.packet_mode = "unknown";
  r.fallback_reason = "not decided";
  r.message = "not run";
  return r;
}

inline constexpr uint32_t kAlac352Frames = 352;
inline constexpr uint64_t kAlac352EscapeBytes = 1412;  // a full escape packet, the largest packet

// The argument checks every own encode entry point makes, in their order:
// the failure text, or null when the arguments are usable.
[[nodiscard]] inline const char* alac352_argument_problem(const int16_t* pcm, uint32_t frames, const uint8_t* out,
                                                          uint64_t capacity) {
  if (pcm == nullptr) return "pcm pointer is null";
  if (out == nullptr || capacity == 0) return "output buffer is null or empty";
  if (frames < 1 || frames > kAlac352Frames) return "frames must be in range 1..352";
  return nullptr;
}
