// A capture device whose clock runs a little fast or slow against the
// sender's, anywhere within the 500 ppm a sound card may be off, feeding the
// live cache of a governed capture for half an hour on a stepped clock:
// blocks of 10 ms of device time reach the cache a few milliseconds late at
// random, in order; the sender takes one packet every 352 frames of its own
// clock and the worker keeps its queue filled (support/live_capture_sim.h).
// The device's rate is known here, so the read ratio is judged against the
// truth, and the cache's level by the pulls it refused, the packets the
// sender sent late and the trims the governor made, also after a pause; the
// level a device hundreds of ppm off let drift before its rate was told is
// won back within two minutes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "pipeline/ddr_rate_control.h"
#include "support/simulated_device.h"
#include "support/live_capture_sim.h"

namespace capture_rate_tracking_test {

constexpr double kRate = 44100.0;
constexpr double kSeconds = 1800.0;
// What the loop is allowed before it is judged: a refused pull only in the
// first half minute, the read ratio's mean over the last ten minutes within
// 3 ppm of the device's rate, a device on the sender's clock within 20 ppm
// of it from the fifth second on.
constexpr double kRefusalsJudgedFrom = 30.0;
constexpr double kMeanJudgedFrom = 1200.0;
constexpr double kMeanPpm = 3.0;
constexpr double kSameClockFrom = 5.0;
constexpr double kSameClockPpm = 20.0;
// Where the cache stands once bursts caught up is back within this share of
// its target from the target by then (before a pause).
constexpr double kFarLevelShare = 0.10;
constexpr double kLevelBackBy = 120.0;

struct TrackingCase {
  const char* name;
  double device_ppm;  // how much faster the device's clock runs than the sender's
  int64_t jitter_ms = 3;
  // The device stops making frames for a while (a suspended sound card).
  // The cache runs dry and the sender's clock gives up what the receiver can
  // no longer play; the cache is primed again and the clock restarts with
  // it. The loop holds the device's rate through it and follows it after.
  double pause_at = -1.0;
  double pause_seconds = 0.0;
};
// From a pause's start, the ratio is not judged until this long after its
// end, refused pulls, late packets and the level until the cache had time to
// fill again.
constexpr double kPauseRecoverySeconds = 30.0;
constexpr double kRefillSeconds = 5.0;
// How far the level after a pause may stand beyond its range before it (or
// the target, where that lies beyond it), as a share of the target.
constexpr double kLevelAfterPauseShare = 0.25;

struct TrackingRun {
  uint64_t refused = 0;  // refused pulls where they are judged
  double first_refused_at = -1.0;
  uint64_t late_sends = 0;  // where they are judged, as refused pulls
  uint64_t trims = 0;
  uint64_t target = 0;  // the cache's target in frames
  double mean_ppm = 0.0;  // the read ratio's over the judged stretch
  double lowest_ppm = 1e9, highest_ppm = -1e9;  // from kSameClockFrom on, outside a pause
  // After kRefusalsJudgedFrom, before a pause; and once the cache refilled after it.
  uint64_t lowest_level = UINT64_MAX, highest_level = 0;
  uint64_t lowest_level_after = UINT64_MAX, highest_level_after = 0;
  // The last time, before a pause, the standing level lay beyond kFarLevelShare.
  double level_far_at = -1.0;
  std::string trace;  // the ratio in ppm every two minutes
};

TrackingRun simulate(const TrackingCase& p) {
  live_capture_sim::CaptureSession session;
  DdrCache& cache = session.cache;
  live_capture_sim::SimulatedDevice device = live_capture_sim::device_off_by(p.device_ppm, p.jitter_ms);
  TrackingRun run;
  double ratio_sum = 0.0;
  uint64_t ratio_count = 0;
  for (int64_t ms = 0; ms < static_cast<int64_t>(kSeconds * 1000); ++ms) {
    const double now = static_cast<double>(ms) / 1000.0;
    const int64_t now_us = 1000000 + ms * 1000;
    const bool paused = now >= p.pause_at && now < p.pause_at + p.pause_seconds;
    const bool recovering = now >= p.pause_at && now < p.pause_at + p.pause_seconds + kPauseRecoverySeconds;
    const bool refilling = now >= p.pause_at && now < p.pause_at + p.pause_seconds + kRefillSeconds;
    // The pause's frames are made by no one and never come.
    live_capture_sim::feed_device_blocks(device, cache, ms, now_us, paused);
    const live_capture_sim::Step step = session.step(now_us);
    const bool judged = now >= kRefusalsJudgedFrom && !refilling;
    const bool after_pause = p.pause_at >= 0.0 && now >= p.pause_at;
    if (step.refused && session.sending && judged) {
      if (run.refused++ == 0) run.first_refused_at = now;
    }
    if (judged) run.late_sends += step.late;
    const double standing_off = capture_standing_level(cache.rate_loop, cache.target_frames) -
                                static_cast<double>(cache.target_frames);
    if (!after_pause && std::fabs(standing_off) > kFarLevelShare * static_cast<double>(cache.target_frames)) {
      run.level_far_at = now;
    }
    if (step.pulled > 0) {
      const double ppm = (cache.ratio - 1.0) * 1e6;
      if (now >= kMeanJudgedFrom) {
        ratio_sum += ppm;
        ++ratio_count;
      }
      if (now >= kSameClockFrom && !recovering) {
        run.lowest_ppm = std::min(run.lowest_ppm, ppm);
        run.highest_ppm = std::max(run.highest_ppm, ppm);
      }
      if (judged) {
        uint64_t& lowest = after_pause ? run.lowest_level_after : run.lowest_level;
        uint64_t& highest = after_pause ? run.highest_level_after : run.highest_level;
        lowest = std::min(lowest, ddr_cached_frames(cache));
        highest = std::max(highest, ddr_cached_frames(cache));
      }
    }
    if (ms % 120000 == 0) {
      run.trace += " " + std::to_string(ms / 1000) + "s:" + std::to_string((cache.ratio - 1.0) * 1e6).substr(0, 6);
    }
  }
  run.trims = cache.trim_events;
  run.target = cache.target_frames;
  run.mean_ppm = ratio_count > 0 ? ratio_sum / static_cast<double>(ratio_count) : 0.0;
  return run;
}

class CaptureRateTrackingTest : public testing::TestWithParam<TrackingCase> {};

TEST_P(CaptureRateTrackingTest, FollowsTheDeviceForHalfAnHour) {
  const TrackingCase& p = GetParam();
  const TrackingRun run = simulate(p);
  EXPECT_EQ(run.refused, 0u) << "first at " << run.first_refused_at << " s; ratio (ppm):" << run.trace;
  EXPECT_EQ(run.late_sends, 0u) << "ratio (ppm):" << run.trace;
  EXPECT_EQ(run.trims, 0u) << "ratio (ppm):" << run.trace;
  EXPECT_LE(run.level_far_at, kLevelBackBy) << "ratio (ppm):" << run.trace;
  if (p.pause_at >= 0.0) {
    // Back where it stood before the pause, or nearer its target.
    const double margin = kLevelAfterPauseShare * static_cast<double>(run.target);
    EXPECT_GE(static_cast<double>(run.lowest_level_after),
              static_cast<double>(std::min(run.lowest_level, run.target)) - margin);
    EXPECT_LE(static_cast<double>(run.highest_level_after),
              static_cast<double>(std::max(run.highest_level, run.target)) + margin);
  }
  EXPECT_NEAR(run.mean_ppm, p.device_ppm, kMeanPpm) << "ratio (ppm):" << run.trace;
  if (p.device_ppm == 0.0) {
    EXPECT_GE(run.lowest_ppm, -kSameClockPpm) << "ratio (ppm):" << run.trace;
    EXPECT_LE(run.highest_ppm, kSameClockPpm) << "ratio (ppm):" << run.trace;
  }
  std::printf("[ tracking ] %s: mean of the last 10 min %+.2f ppm (device %+.0f), ratio from %.0f s %+.1f..%+.1f ppm, "
              "level %llu..%llu frames (after the pause %llu..%llu), standing level last beyond %.0f %% of the target "
              "at %.1f s, %llu refused, %llu late, %llu trims;%s\n",
              p.name, run.mean_ppm, p.device_ppm, kSameClockFrom, run.lowest_ppm, run.highest_ppm,
              static_cast<unsigned long long>(run.lowest_level), static_cast<unsigned long long>(run.highest_level),
              static_cast<unsigned long long>(run.lowest_level_after == UINT64_MAX ? 0 : run.lowest_level_after),
              static_cast<unsigned long long>(run.highest_level_after), kFarLevelShare * 100.0, run.level_far_at,
              static_cast<unsigned long long>(run.refused), static_cast<unsigned long long>(run.late_sends),
              static_cast<unsigned long long>(run.trims), run.trace.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Devices, CaptureRateTrackingTest,
    // Up to about 77 ppm off, a device departed from the sender's clock too
    // little over a minute for the line to tell; 3 and 4 ppm stay within
    // what a quarter of an hour tells.
    testing::Values(TrackingCase{"slow_500ppm", -500.0}, TrackingCase{"slow_250ppm", -250.0},
                    TrackingCase{"slow_150ppm", -150.0}, TrackingCase{"slow_60ppm", -60.0},
                    TrackingCase{"slow_40ppm", -40.0}, TrackingCase{"slow_12ppm", -12.0},
                    TrackingCase{"slow_4ppm", -4.0},
                    TrackingCase{"same_clock", 0.0}, TrackingCase{"fast_3ppm", 3.0}, TrackingCase{"fast_7ppm", 7.0},
                    TrackingCase{"fast_25ppm", 25.0}, TrackingCase{"fast_40ppm", 40.0},
                    TrackingCase{"fast_100ppm", 100.0}, TrackingCase{"fast_300ppm", 300.0},
                    TrackingCase{"fast_500ppm", 500.0},
                    TrackingCase{"same_clock_pausing", 0.0, 3, 600.0, 4.0},
                    TrackingCase{"fast_40ppm_pausing", 40.0, 3, 300.0, 4.0},
                    TrackingCase{"slow_60ppm_pausing", -60.0, 3, 900.0, 4.0},
                    TrackingCase{"slow_500ppm_pausing", -500.0, 3, 600.0, 4.0},
                    TrackingCase{"fast_500ppm_pausing", 500.0, 3, 600.0, 4.0}),
    [](const testing::TestParamInfo<TrackingCase>& info) { return std::string(info.param.name); });

}  // namespace capture_rate_tracking_test
