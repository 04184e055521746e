// A governed capture that loses one 10 ms block of the device now and then
// (a sound server's overflow on a busy desktop), on a stepped clock for up
// to half an hour (support/live_capture_sim.h runs the worker and the
// sender). Each loss is too short to prime the cache again, so the rate
// control must win its frames back: the cache's median level over the last
// five minutes stands within 15 % of where the same device's stands with no
// loss, no packet goes late once the first loss is a minute past, and the
// device's rate the line found holds through the losses, within 20 ppm. A
// loss a device far off its rate adds to a level it let drift may still
// prime the cache again (counted, not judged).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/live_capture_sim.h"
#include "support/simulated_device.h"

namespace capture_recurring_loss_test {

constexpr int64_t kLossMs = 10;
constexpr int64_t kLastMinutesMs = 300'000;
constexpr double kLevelShare = 0.15;
constexpr double kRatePpm = 20.0;

struct LossCase {
  const char* name;
  double device_ppm;
  int64_t first_ms;
  int64_t every_ms;  // 0: once; -1: never
  int64_t run_ms;
};

struct LossRun {
  uint64_t level_last = 0;  // median over the last five minutes
  uint64_t late = 0, late_after_first_minute = 0, sent = 0;
  uint64_t reprimes = 0, trims = 0;
  double last_reprime_s = -1.0;
  double device_ppm_found = 0.0;  // the loop's rate at the end
  std::string trace;              // the level every two minutes
};

bool lost_at(const LossCase& c, int64_t ms) {
  if (ms < c.first_ms) return false;
  const int64_t since = ms - c.first_ms;
  if (c.every_ms == 0) return since < kLossMs;
  return since % c.every_ms < kLossMs;
}

uint64_t median_of(std::vector<uint64_t>& levels) {
  if (levels.empty()) return 0;
  std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
  return levels[levels.size() / 2];
}

LossRun simulate(const LossCase& c) {
  live_capture_sim::CaptureSession session;
  live_capture_sim::SimulatedDevice device = live_capture_sim::device_off_by(c.device_ppm);
  LossRun run;
  std::vector<uint64_t> last;
  for (int64_t ms = 0; ms < c.run_ms; ++ms) {
    const int64_t now_us = 1'000'000 + ms * 1000;
    live_capture_sim::feed_device_blocks(device, session.cache, ms, now_us, c.every_ms >= 0 && lost_at(c, ms));
    const live_capture_sim::Step step = session.step(now_us);
    run.late += step.late;
    run.sent += step.sent;
    if (session.reprimes() != run.reprimes) {
      run.reprimes = session.reprimes();
      run.last_reprime_s = static_cast<double>(ms) / 1000.0;
    }
    if (ms >= c.first_ms + 60'000) run.late_after_first_minute += step.late;
    const uint64_t level = ddr_cached_frames(session.cache);
    if (ms >= c.run_ms - kLastMinutesMs) last.push_back(level);
    if (ms % 120'000 == 0) run.trace += " " + std::to_string(ms / 1000) + "s:" + std::to_string(level);
  }
  run.level_last = median_of(last);
  run.trims = session.cache.trim_events;
  run.device_ppm_found = session.cache.rate_loop.device_ppm;
  return run;
}

class CaptureRecurringLossTest : public testing::TestWithParam<LossCase> {};

// The same device's last five minutes of a ten-minute run with no loss.
uint64_t level_without_losses(double device_ppm) {
  static std::map<double, uint64_t> levels;
  const auto found = levels.find(device_ppm);
  if (found != levels.end()) return found->second;
  return levels[device_ppm] = simulate(LossCase{"no_loss", device_ppm, 0, -1, 600'000}).level_last;
}

TEST_P(CaptureRecurringLossTest, TheCushionAndTheRateOutlastTheLosses) {
  const LossCase& c = GetParam();
  const LossRun run = simulate(c);
  const uint64_t without = level_without_losses(c.device_ppm);
  const std::string context = "level every 2 min:" + run.trace;
  EXPECT_GE(static_cast<double>(run.level_last), (1.0 - kLevelShare) * static_cast<double>(without)) << context;
  EXPECT_LE(static_cast<double>(run.level_last), (1.0 + kLevelShare) * static_cast<double>(without)) << context;
  EXPECT_EQ(run.late_after_first_minute, 0u) << context;
  EXPECT_EQ(run.trims, 0u) << context;
  EXPECT_NEAR(run.device_ppm_found, c.device_ppm, kRatePpm) << context;
  std::printf("[ recurring loss ] %s: level over the last 5 min %llu (%llu without losses); %llu late of %llu "
              "sent (%llu from a minute after the first loss); rate found %+.1f ppm (device %+.0f); %llu re-primes, "
              "%llu trims, the last re-prime at %.1f s;%s\n",
              c.name, static_cast<unsigned long long>(run.level_last), static_cast<unsigned long long>(without), static_cast<unsigned long long>(run.late),
              static_cast<unsigned long long>(run.sent), static_cast<unsigned long long>(run.late_after_first_minute),
              run.device_ppm_found, c.device_ppm, static_cast<unsigned long long>(run.reprimes),
              static_cast<unsigned long long>(run.trims), run.last_reprime_s, context.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Losses, CaptureRecurringLossTest,
    testing::Values(LossCase{"every_20s_for_20min", 0.0, 45'000, 20'000, 1'200'000},
                    LossCase{"every_60s_for_30min", 0.0, 45'000, 60'000, 1'800'000},
                    LossCase{"every_20s_for_20min_slow_300ppm", -300.0, 45'000, 20'000, 1'200'000},
                    LossCase{"once_at_45s_slow_500ppm", -500.0, 45'000, 0, 600'000},
                    LossCase{"once_at_45s_fast_300ppm", 300.0, 45'000, 0, 600'000},
                    LossCase{"every_15s_from_10s_fast_500ppm", 500.0, 10'000, 15'000, 600'000},
                    LossCase{"every_20s_from_10s_fast_500ppm", 500.0, 10'000, 20'000, 600'000}),
    [](const testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

}  // namespace capture_recurring_loss_test
