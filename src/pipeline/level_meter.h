#pragma once
// The stereo level meter of the last measured block, read by the window's
// meter drawing without a lock. Every field is its own relaxed atomic, levels
// in dBFS (-110 silence .. 0); a redraw may combine two consecutive blocks.
#include <atomic>
#include <cstdint>
#include <vector>

struct LevelMeter {
  std::atomic<float> rms_left{-110.0f};
  std::atomic<float> rms_right{-110.0f};
  std::atomic<float> peak_left{-110.0f};
  std::atomic<float> peak_right{-110.0f};
  std::atomic<uint64_t> update_count{0};
  std::atomic<uint64_t> frame_total{0};
  std::atomic<bool> has_signal{false};
};

extern LevelMeter g_level_meter;

// Measures one block of interleaved int16 stereo samples; a block of fewer
// than two samples resets the levels to -110 and clears has_signal.
void update_level_meter(const int16_t* samples, uint64_t count);
void update_level_meter(const std::vector<int16_t>& block);
// Sets the four levels to -110 (the window does this at every Play).
void reset_level_meter();
