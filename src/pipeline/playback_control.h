#pragma once
// Live audio parameters shared by the window and the audio path; every value is
// written with an atomic exchange.
#include <atomic>
#include <cstdint>

struct PlaybackControl {
  PlaybackControl(std::atomic<bool>* stop_latch, float linear_gain, uint32_t push_frames, uint32_t prebuffer_frames);

  std::atomic<bool>* stop_latch = nullptr;
  std::atomic<uint8_t> flags{0};
  std::atomic<int64_t> gain_micro{0};   // round(clamp(gain, 10^-5.5, 1) * 1e6)
  std::atomic<uint32_t> push_frames{0}; // at least 64
  std::atomic<uint32_t> prebuffer_frames{0};
};

// Push frames of a latency profile number: 352, 352, 1760; others as profile 1.
[[nodiscard]] uint32_t latency_profile_push_frames(int32_t profile);
// File prebuffer frames of a latency profile number: 1408, 2816, 88352; others as profile 1.
[[nodiscard]] uint32_t latency_profile_file_prebuffer_frames(int32_t profile);
