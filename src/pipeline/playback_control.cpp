#include "pipeline/playback_control.h"

#include <algorithm>
#include <cmath>

PlaybackControl::PlaybackControl(std::atomic<bool>* latch, float linear_gain, uint32_t push, uint32_t prebuffer)
    : stop_latch(latch) {
  const double clamped = std::clamp(static_cast<double>(linear_gain), std::pow(10.0, -5.5), 1.0);
  flags.exchange(0);
  gain_micro.exchange(std::llround(clamped * 1000000.0));
  push_frames.exchange(std::max<uint32_t>(push, 64));
  prebuffer_frames.exchange(prebuffer);
}

uint32_t latency_profile_push_frames(int32_t profile) {
  switch (profile) {
    case 0: return 352;
    case 2: return 1760;
    default: return 352;
  }
}

uint32_t latency_profile_file_prebuffer_frames(int32_t profile) {
  switch (profile) {
    case 0: return 1408;
    case 2: return 88352;
    default: return 2816;
  }
}
