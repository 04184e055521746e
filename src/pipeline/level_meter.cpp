/*
 * Gathers sums of squares and peaks per channel in locals over one pass of a block, then publishes
 * them as dBFS levels in one global meter, so a reader never sees a half-summed value.
 */
#include "pipeline/level_meter.h"

#include <algorithm>
#include <cmath>

LevelMeter g_level_meter;

namespace {

float to_dbfs(double value) {
  // The floor is -110 dB as an amplitude (10^-5.5) and keeps log10 away from zero.
  const double db = 20.0 * std::log10(std::max(value, 3.16227766e-6));
  if (value == 0.0 || !std::isfinite(db)) return -110.0f;
  return static_cast<float>(std::clamp(db, -110.0, 0.0));
}

}  // namespace

void reset_level_meter() {
  for (std::atomic<float>* level :
       {&g_level_meter.rms_left, &g_level_meter.rms_right, &g_level_meter.peak_left, &g_level_meter.peak_right}) {
    level->store(-110.0f, std::memory_order_relaxed);
  }
}

void update_level_meter(const std::vector<int16_t>& block) { update_level_meter(block.data(), block.size()); }

void update_level_meter(const int16_t* s, uint64_t count) {
  // Without one whole frame the RMS below would divide by zero.
  if (count < 2) {
    reset_level_meter();
    g_level_meter.has_signal.store(false, std::memory_order_relaxed);
    return;
  }
  // An odd last sample is left out: 5 samples count as 2 frames.
  const uint64_t frames = count / 2;
  double sum[2] = {0.0, 0.0};
  double peak[2] = {0.0, 0.0};
  for (uint64_t i = 0; i < frames; ++i) {
    for (int k = 0; k < 2; ++k) {
      // -32768 gives a magnitude of exactly 1.0 (0 dBFS), 16384 gives 0.5 (about -6 dBFS).
      const double x = static_cast<double>(s[2 * i + static_cast<uint64_t>(k)]) / 32768.0;
      sum[k] += x * x;
      peak[k] = std::max(peak[k], std::fabs(x));
    }
  }
  const auto relaxed = std::memory_order_relaxed;
  g_level_meter.rms_left.store(to_dbfs(std::sqrt(sum[0] / static_cast<double>(frames))), relaxed);
  g_level_meter.rms_right.store(to_dbfs(std::sqrt(sum[1] / static_cast<double>(frames))), relaxed);
  g_level_meter.peak_left.store(to_dbfs(peak[0]), relaxed);
  g_level_meter.peak_right.store(to_dbfs(peak[1]), relaxed);
  g_level_meter.frame_total.fetch_add(frames);
  g_level_meter.update_count.fetch_add(1);
  // Set for a block of zeros too, whose levels all read -110.
  g_level_meter.has_signal.store(true, relaxed);
}
