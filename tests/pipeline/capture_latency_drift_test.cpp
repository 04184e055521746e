// A capture device on the sender's own clock whose path's latency rises by
// 2 to 15 ms over a stretch of tens of seconds, from the 20th second on (a
// sound server settling on how far ahead it renders): the deliveries look
// like a device 50 to 750 ppm slow while it rises, then on the sender's
// clock again. The read ratio must follow no more than that drift asks for
// (never beyond the rate the deliveries show while it rises, plus 50 ppm),
// be back within 20 ppm of the device within two minutes after the rise
// ends, and stay there; with no rise it stays within a few ppm of the device
// from the fifth second on. On a stepped clock over ten minutes
// (support/live_capture_sim.h runs the worker and the sender).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "support/live_capture_sim.h"
#include "support/simulated_device.h"

namespace capture_latency_drift_test {

constexpr int64_t kRiseFromMs = 20'000;
constexpr int64_t kEndMs = 600'000;
constexpr double kOvershootPpm = 50.0;
constexpr double kBackWithinPpm = 20.0;
constexpr int64_t kBackWithinMs = 120'000;
constexpr double kSteadyPpm = 3.0;
constexpr int64_t kSteadyFromMs = 5'000;

struct DriftCase {
  const char* name;
  double rise_ms;
  int64_t over_ms;
};

struct DriftRun {
  double peak_ppm = 0.0;               // the read ratio's furthest from 1
  double last_far_s = -1.0;            // the last time it stood beyond kBackWithinPpm
  uint64_t trims = 0, reprimes = 0, late = 0;
  std::string trace;  // the ratio in ppm every 10 s up to 4 minutes, then every minute
};

DriftRun simulate(const DriftCase& c) {
  live_capture_sim::CaptureSession session;
  live_capture_sim::SimulatedDevice device = live_capture_sim::device_off_by(0.0);
  device.rise_ms = c.rise_ms;
  device.rise_from_ms = kRiseFromMs;
  device.rise_over_ms = c.over_ms;
  DriftRun run;
  for (int64_t ms = 0; ms < kEndMs; ++ms) {
    const int64_t now_us = 1'000'000 + ms * 1000;
    live_capture_sim::feed_device_blocks(device, session.cache, ms, now_us, false);
    const live_capture_sim::Step step = session.step(now_us);
    if (ms >= kSteadyFromMs) run.late += step.late;
    const double ppm = (session.cache.ratio - 1.0) * 1e6;
    if (ms >= kSteadyFromMs && std::fabs(ppm) > std::fabs(run.peak_ppm)) run.peak_ppm = ppm;
    if (std::fabs(ppm) > kBackWithinPpm) run.last_far_s = static_cast<double>(ms) / 1000.0;
    if ((ms < 240'000 && ms % 10'000 == 0) || ms % 60'000 == 0) {
      run.trace += " " + std::to_string(ms / 1000) + "s:" + std::to_string(static_cast<int>(std::lround(ppm)));
    }
  }
  run.trims = session.cache.trim_events;
  run.reprimes = session.reprimes();
  return run;
}

class CaptureLatencyDriftTest : public testing::TestWithParam<DriftCase> {};

TEST_P(CaptureLatencyDriftTest, TheRatioFollowsNoMoreThanTheDriftAsksFor) {
  const DriftCase& c = GetParam();
  const DriftRun run = simulate(c);
  // The deliveries fall behind the sender's clock by the rise over its stretch.
  const double apparent_ppm = c.over_ms > 0 ? c.rise_ms / static_cast<double>(c.over_ms) * 1e6 : 0.0;
  const double rise_end_s = static_cast<double>(kRiseFromMs + c.over_ms) / 1000.0;
  const std::string context = "ratio (ppm):" + run.trace;
  if (c.rise_ms == 0.0) {
    EXPECT_LE(std::fabs(run.peak_ppm), kSteadyPpm) << context;
  } else {
    EXPECT_LE(std::fabs(run.peak_ppm), apparent_ppm + kOvershootPpm) << context;
    EXPECT_LE(run.last_far_s, rise_end_s + static_cast<double>(kBackWithinMs) / 1000.0) << context;
  }
  EXPECT_EQ(run.trims, 0u) << context;
  EXPECT_EQ(run.reprimes, 0u) << context;
  EXPECT_EQ(run.late, 0u) << context;
  std::printf("[ latency drift ] %s: deliveries %.0f ppm slow while the latency rises; peak ratio %+.1f ppm, last "
              "beyond %.0f ppm at %.1f s (the rise ends at %.0f s); %llu trims, %llu re-primes, %llu late;%s\n",
              c.name, apparent_ppm, run.peak_ppm, kBackWithinPpm, run.last_far_s, rise_end_s,
              static_cast<unsigned long long>(run.trims), static_cast<unsigned long long>(run.reprimes),
              static_cast<unsigned long long>(run.late), run.trace.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Rises, CaptureLatencyDriftTest,
    testing::Values(DriftCase{"steady", 0.0, 1}, DriftCase{"rise_2ms_over_40s", 2.0, 40'000},
                    DriftCase{"rise_3ms_over_40s", 3.0, 40'000}, DriftCase{"rise_4ms_over_40s", 4.0, 40'000},
                    DriftCase{"rise_8ms_over_40s", 8.0, 40'000},
                    DriftCase{"rise_10ms_over_120s", 10.0, 120'000}, DriftCase{"rise_15ms_over_20s", 15.0, 20'000},
                    DriftCase{"rise_15ms_over_40s", 15.0, 40'000}, DriftCase{"rise_15ms_over_60s", 15.0, 60'000}),
    [](const testing::TestParamInfo<DriftCase>& info) { return std::string(info.param.name); });

}  // namespace capture_latency_drift_test
