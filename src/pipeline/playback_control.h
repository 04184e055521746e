#pragma once
// Live audio parameters shared by the window and the audio path. Every field
// is one atomic: writers exchange, readers load, no lock; push and prebuffer
// are two separate stores. Any thread.
#include <atomic>
#include <cstdint>

struct PlaybackControl {
  // Stores the gain clamped to 10^-5.5 .. 1.0 in millionths (rounded half away
  // from zero), the push frames raised to at least 64 and the prebuffer frames.
  PlaybackControl(float linear_gain, uint32_t push_frames, uint32_t prebuffer_frames);

  std::atomic<uint8_t> stop_latch{0};   // set to 1 by the stop request; only ever set
  std::atomic<int32_t> gain_micro{0};
  std::atomic<uint32_t> push_frames{0};
  std::atomic<uint32_t> prebuffer_frames{0};
};

// Returns the previous stored gain in millionths.
int32_t set_live_source_gain(PlaybackControl& control, float linear_gain);
// The stored gain as linear gain, clamped again (the lowest stored value 3
// reads back as 10^-5.5).
[[nodiscard]] float live_source_gain(const PlaybackControl& control);
// Stores max(push, 64) and the prebuffer; returns the previous push value.
uint32_t set_live_push_and_prebuffer_frames(PlaybackControl& control, uint64_t push, uint32_t prebuffer);
// The stored push frames, at least 64.
[[nodiscard]] uint32_t live_push_frames(const PlaybackControl& control);
[[nodiscard]] uint32_t live_prebuffer_frames(const PlaybackControl& control);
// Sets the stop latch to 1; returns its previous value. Wakes no thread.
uint8_t latch_live_stop_request(PlaybackControl& control);
