// Live cache rate control: streaks of shortage, the adaptive target and the
// read ratio inside one of three bands. A ratio above 1 reads the cache
// slightly faster than real time so it shrinks toward its target; below 1 it
// refills. No whole frame is ever dropped or repeated by it. The ratio starts
// at 1 and, once settled, changes by at most 50 ppm per second of audio: two
// device clocks drift by far less than that, and a faster change is heard as
// a wavering pitch.
#include <algorithm>
#include <cmath>

#include "pipeline/ddr_cache.h"

namespace {

struct RatioBand {
  double lowest;
  double highest;
  double gain;
};

constexpr RatioBand kNormal{0.998, 1.002, 0.035};
constexpr RatioBand kRecovery{0.995, 1.001, 0.08};
constexpr RatioBand kEmergency{0.99, 1.0, 0.08};

constexpr double kPacketSeconds = static_cast<double>(kPacketFrames) / 44100.0;
constexpr double kSettledStepPerPacket = 50e-6 * kPacketSeconds;
constexpr double kLevelSmoothingPerPacket = kPacketSeconds / 0.5;

// The cache level smoothed per packet; it starts at the target, where the
// startup gate leaves the cache once the first production moved its packets.
double smoothed_level(DdrCache& c, uint64_t cached) {
  if (c.average_cached_frames < 0.0) c.average_cached_frames = static_cast<double>(c.target_frames);
  c.average_cached_frames += kLevelSmoothingPerPacket * (static_cast<double>(cached) - c.average_cached_frames);
  return c.average_cached_frames;
}

void move_ratio(DdrCache& c, const RatioBand& band) {
  const bool normal = &band == &kNormal;
  double step = band.gain * (c.ratio_target - c.ratio);
  if (!normal) {
    c.ratio_settled = false;
  } else if (std::fabs(step) <= kSettledStepPerPacket) {
    c.ratio_settled = true;
  } else if (c.ratio_settled) {
    step = std::clamp(step, -kSettledStepPerPacket, kSettledStepPerPacket);
  }
  c.ratio = std::clamp(c.ratio + step, band.lowest, band.highest);
}

uint32_t adaptive_target_ms(const DdrCache& c, uint64_t cached, uint64_t low) {
  const uint32_t base = std::max<uint32_t>(60, c.live_target_config_ms);
  uint32_t ms = base;
  if (c.low_streak >= 30 || c.critical_streak >= 8) {
    ms = 100;
  } else if (c.low_streak >= 15 || c.critical_streak >= 4) {
    ms = 80;
  }
  if (cached >= low && c.above_count >= 20) ms = base;
  return ms;
}

}  // namespace

void update_ddr_rate_control(DdrCache& c) {
  const uint64_t cached = ddr_cached_frames(c);
  const uint64_t target = c.target_frames;
  const uint64_t low = std::max<uint64_t>(704, target * 55 / 100);
  const uint64_t critical = std::max<uint64_t>(176, target * 18 / 100);
  if (cached < low) {
    ++c.low_streak;
    c.above_count = 0;
  } else {
    c.low_streak = c.low_streak > 0 ? c.low_streak - 1 : 0;
    ++c.above_count;
  }
  if (cached < critical) {
    ++c.critical_streak;
  } else {
    c.critical_streak = c.critical_streak > 0 ? c.critical_streak - 1 : 0;
  }
  if (c.governor.enabled) {
    c.target_frames = std::max<uint64_t>(352, c.governor.target_frames);
    c.target_ms = static_cast<uint32_t>(std::max<uint64_t>(1, (c.target_frames * 1000 + 44099) / 44100));
  } else {
    c.target_ms = adaptive_target_ms(c, cached, low);
    c.target_frames = std::max<uint64_t>(1408, static_cast<uint64_t>(c.target_ms) * 44100 / 1000);
  }
  const RatioBand& band = c.critical_streak >= 4 ? kEmergency : (c.low_streak >= 6 ? kRecovery : kNormal);
  // A shortage is answered from the level as it is, a settled cache from its average.
  const double average = smoothed_level(c, cached);
  const double level = &band == &kNormal ? average : static_cast<double>(cached);
  const double difference = level - static_cast<double>(c.target_frames);
  c.error_frames = static_cast<int64_t>(cached) - static_cast<int64_t>(c.target_frames);
  if (!c.rate_controlled) {
    c.ratio = c.ratio_target = 1.0;
    publish_ddr_stats(c);
    return;
  }
  const double x = difference / static_cast<double>(std::max<uint64_t>(1, c.target_frames)) * 0.01;
  const double raw = 1.0 + std::clamp(x, -0.02, 0.006);
  c.ratio_target = std::clamp(raw, band.lowest, band.highest);
  move_ratio(c, band);
  publish_ddr_stats(c);
}
