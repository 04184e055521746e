// Live cache rate control: streaks of shortage, the adaptive target and the
// read ratio inside one of three bands. A ratio above 1 reads the cache
// slightly faster than real time so it shrinks toward its target; below 1 it
// refills. No whole frame is ever dropped or repeated by it.
#include <algorithm>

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
  const double difference = static_cast<double>(cached) - static_cast<double>(c.target_frames);
  c.error_frames = static_cast<int64_t>(cached) - static_cast<int64_t>(c.target_frames);
  if (!c.rate_controlled) {
    c.ratio = c.ratio_target = 1.0;
    publish_ddr_stats(c);
    return;
  }
  const double x = difference / static_cast<double>(std::max<uint64_t>(1, c.target_frames)) * 0.01;
  const double raw = 1.0 + std::clamp(x, -0.02, 0.006);
  const RatioBand& band = c.critical_streak >= 4 ? kEmergency : (c.low_streak >= 6 ? kRecovery : kNormal);
  c.ratio_target = std::clamp(raw, band.lowest, band.highest);
  c.ratio = std::clamp((1.0 - band.gain) * c.ratio + band.gain * c.ratio_target, band.lowest, band.highest);
  publish_ddr_stats(c);
}
