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
#include <vector>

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

// A device on the sender's clock whose path's latency rises by `rise_ms`
// from kRiseFromMs on over `over_ms`.
live_capture_sim::SimulatedDevice device_rising(double rise_ms, int64_t over_ms) {
  live_capture_sim::SimulatedDevice device = live_capture_sim::device_off_by(0.0);
  device.rise_ms = rise_ms;
  device.rise_from_ms = kRiseFromMs;
  device.rise_over_ms = over_ms;
  return device;
}

DriftRun simulate(const DriftCase& c) {
  live_capture_sim::CaptureSession session;
  live_capture_sim::SimulatedDevice device = device_rising(c.rise_ms, c.over_ms);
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

namespace capture_latency_drift_test {

// A latency that rises and falls back by as much: the ratio is back within
// 20 ppm of the device within 90 s of the fall's end, and the cache's level
// over the last two of ten minutes stands within 10 % of a steady path's:
// the rise and the fall leave no offset.
struct RiseAndFallCase {
  const char* name;
  double rise_ms;
  int64_t over_ms;     // the rise's and the fall's
  int64_t held_ms;     // between the rise's end and the fall's start
};

struct RiseAndFallRun {
  double last_far_s = -1.0;
  uint64_t level = 0;  // median over the last two minutes
  std::string trace;
};

constexpr int64_t kFallBackWithinMs = 90'000;
constexpr double kLevelShare = 0.10;

RiseAndFallRun simulate_rise_and_fall(const RiseAndFallCase& c) {
  live_capture_sim::CaptureSession session;
  live_capture_sim::SimulatedDevice device = device_rising(c.rise_ms, c.over_ms);
  device.fall_from_ms = c.rise_ms > 0.0 ? kRiseFromMs + c.over_ms + c.held_ms : -1;
  device.fall_over_ms = c.over_ms;
  RiseAndFallRun run;
  std::vector<uint64_t> levels;
  for (int64_t ms = 0; ms < kEndMs; ++ms) {
    const int64_t now_us = 1'000'000 + ms * 1000;
    live_capture_sim::feed_device_blocks(device, session.cache, ms, now_us, false);
    (void)session.step(now_us);
    const double ppm = (session.cache.ratio - 1.0) * 1e6;
    if (std::fabs(ppm) > kBackWithinPpm) run.last_far_s = static_cast<double>(ms) / 1000.0;
    if (ms >= kEndMs - 120'000) levels.push_back(ddr_cached_frames(session.cache));
    if (ms % 20'000 == 0) {
      run.trace += " " + std::to_string(ms / 1000) + "s:" + std::to_string(static_cast<int>(std::lround(ppm))) + "/" +
                   std::to_string(ddr_cached_frames(session.cache));
    }
  }
  std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
  run.level = levels[levels.size() / 2];
  return run;
}

class CaptureLatencyRiseAndFallTest : public testing::TestWithParam<RiseAndFallCase> {};

TEST_P(CaptureLatencyRiseAndFallTest, TheRatioAndTheLevelComeBack) {
  const RiseAndFallCase& c = GetParam();
  const RiseAndFallRun run = simulate_rise_and_fall(c);
  static const RiseAndFallRun steady = simulate_rise_and_fall(RiseAndFallCase{"steady", 0.0, 1, 0});
  const double fall_end_s = static_cast<double>(kRiseFromMs + 2 * c.over_ms + c.held_ms) / 1000.0;
  const std::string context = "ratio (ppm)/level every 20 s:" + run.trace;
  EXPECT_LE(run.last_far_s, fall_end_s + static_cast<double>(kFallBackWithinMs) / 1000.0) << context;
  EXPECT_NEAR(static_cast<double>(run.level), static_cast<double>(steady.level),
              kLevelShare * static_cast<double>(steady.level))
      << context;
  std::printf("[ latency rise and fall ] %s: the fall ends at %.0f s, ratio last beyond %.0f ppm at %.1f s; level over "
              "the last 2 min %llu (%llu on a steady path);%s\n",
              c.name, fall_end_s, kBackWithinPpm, run.last_far_s, static_cast<unsigned long long>(run.level),
              static_cast<unsigned long long>(steady.level), run.trace.c_str());
}

INSTANTIATE_TEST_SUITE_P(Rises, CaptureLatencyRiseAndFallTest,
                         testing::Values(RiseAndFallCase{"up_and_down_15ms_over_60s", 15.0, 60'000, 60'000},
                                         RiseAndFallCase{"up_and_down_15ms_over_30s", 15.0, 30'000, 30'000}),
                         [](const testing::TestParamInfo<RiseAndFallCase>& info) { return std::string(info.param.name); });

}  // namespace capture_latency_drift_test

namespace capture_latency_drift_test {

// A sound server settling on its latency over a capture's first seconds,
// while the rate control gathers the level it is to hold: the level drains
// by tens of frames a window for seconds, which summed over the windows is
// a fall beyond a lost block's but no frame lost. The ratio stays within
// 20 ppm of the device from the fifth second on, as with no settling (the
// real sound server's same-clock output once read -547 ppm for a drain of
// about 70 frames a window); the last row drains just under what one window
// may fall before it counts as a loss.
struct SettlingCase {
  const char* name;
  double settle_ms;
  int64_t over_ms;
};

constexpr int64_t kSettleFromMs = 1'500;
constexpr int64_t kSettleJudgedMs = 180'000;

class CaptureStartSettlingTest : public testing::TestWithParam<SettlingCase> {};

TEST_P(CaptureStartSettlingTest, IsNoLossToWinBack) {
  const SettlingCase& c = GetParam();
  live_capture_sim::CaptureSession session;
  live_capture_sim::SimulatedDevice device = device_rising(c.settle_ms, c.over_ms);
  device.rise_from_ms = kSettleFromMs;
  double peak_ppm = 0.0;
  uint64_t late = 0;
  std::string trace;
  for (int64_t ms = 0; ms < kSettleJudgedMs; ++ms) {
    const int64_t now_us = 1'000'000 + ms * 1000;
    live_capture_sim::feed_device_blocks(device, session.cache, ms, now_us, false);
    const live_capture_sim::Step step = session.step(now_us);
    const double ppm = (session.cache.ratio - 1.0) * 1e6;
    if (ms >= kSteadyFromMs) {
      late += step.late;
      if (std::fabs(ppm) > std::fabs(peak_ppm)) peak_ppm = ppm;
    }
    if (ms % 2'000 == 0 && ms <= 40'000) {
      trace += " " + std::to_string(ms / 1000) + "s:" + std::to_string(std::lround(ppm));
    }
  }
  EXPECT_LE(std::fabs(peak_ppm), kBackWithinPpm) << "ratio (ppm):" << trace;
  EXPECT_EQ(late, 0u) << "ratio (ppm):" << trace;
  EXPECT_EQ(session.reprimes(), 0u) << "ratio (ppm):" << trace;
  std::printf("[ start settling ] %s: the level drains %.0f frames a window; peak ratio from 5 s %+.1f ppm;%s\n",
              c.name, c.settle_ms * 44.1 * 1000.0 / static_cast<double>(c.over_ms), peak_ppm, trace.c_str());
}

INSTANTIATE_TEST_SUITE_P(Settlings, CaptureStartSettlingTest,
                         testing::Values(SettlingCase{"settle_5ms_over_3s", 5.0, 3'000},
                                         SettlingCase{"settle_10ms_over_5s", 10.0, 5'000},
                                         SettlingCase{"settle_9ms_over_2s", 9.0, 2'000}),
                         [](const testing::TestParamInfo<SettlingCase>& info) { return std::string(info.param.name); });

}  // namespace capture_latency_drift_test
