/*
 * Stores the live audio parameters in atomics, bounding gain and push frames both on the way in
 * and on the way out; prebuffer frames pass unchanged. Gain is held as integer millionths, so 0.5
 * becomes 500000.
 */
#include "pipeline/playback_control.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kMinGain = 3.1622776e-6;  // -110 dBFS
constexpr uint32_t kMinPushFrames = 64;

double clamp_gain(double gain) { return std::clamp(gain, kMinGain, 1.0); }

int32_t gain_to_micro(float linear_gain) {
  // NaN compares false everywhere and would pass the clamp unchanged.
  const double gain = std::isnan(linear_gain) ? kMinGain : static_cast<double>(linear_gain);
  return static_cast<int32_t>(std::lround(clamp_gain(gain) * 1000000.0));
}

}  // namespace

PlaybackControl::PlaybackControl(float linear_gain, uint32_t push, uint32_t prebuffer) {
  stop_latch.exchange(0);
  gain_micro.exchange(gain_to_micro(linear_gain));
  push_frames.exchange(std::max(push, kMinPushFrames));
  prebuffer_frames.exchange(prebuffer);
}

int32_t set_live_source_gain(PlaybackControl& control, float linear_gain) {
  return control.gain_micro.exchange(gain_to_micro(linear_gain));
}

float live_source_gain(const PlaybackControl& control) {
  return static_cast<float>(clamp_gain(static_cast<double>(control.gain_micro.load()) / 1000000.0));
}

uint32_t set_live_push_and_prebuffer_frames(PlaybackControl& control, uint64_t push, uint32_t prebuffer) {
  // Clamped in 64 bits before the narrowing cast, so a push of 2^32 + 5 is stored as UINT32_MAX
  // instead of wrapping to 5.
  const auto stored = static_cast<uint32_t>(std::clamp<uint64_t>(push, kMinPushFrames, UINT32_MAX));
  const uint32_t previous = control.push_frames.exchange(stored);
  control.prebuffer_frames.exchange(prebuffer);
  return previous;
}

uint32_t live_push_frames(const PlaybackControl& control) {
  return std::max(control.push_frames.load(), kMinPushFrames);
}

uint32_t live_prebuffer_frames(const PlaybackControl& control) { return control.prebuffer_frames.load(); }

// The exchange tells the first request, which gets 0, from later ones, which get 1.
uint8_t latch_live_stop_request(PlaybackControl& control) { return control.stop_latch.exchange(1); }
