// A governed capture re-bound to another output device, or to the same one
// after a hiccup, on a stepped clock (support/live_capture_sim.h runs the
// worker and the sender): the first device runs two minutes, long enough for
// its rate to be found, then the capture re-binds and the second device runs
// two. Another device's clock owes nothing to the first one's: from the
// re-bind on, the cache must fare no worse than in a session that starts on
// that device. The same device keeps its clock: the cache must stay where it
// would have stood without the re-bind (or nearer its target), which only
// the rate found before holds for a device hundreds of ppm off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "pipeline/ddr_cache.h"
#include "support/live_capture_sim.h"
#include "support/simulated_device.h"

namespace capture_rebind_rate_test {

constexpr int64_t kRebindAtMs = 120'000;
constexpr int64_t kAfterMs = 120'000;
// Judged from this long after the startup gate opened.
constexpr int64_t kSettleMs = 5'000;
// How far the levels may lie beyond the reference's, as a share of the
// target: the two runs' deliveries jitter differently.
constexpr double kMarginShare = 0.05;

struct RebindCase {
  const char* name;
  double before_ppm, after_ppm;  // the devices' rates against the sender's clock
  bool another_device;
  int64_t rebind_at_ms = kRebindAtMs;
};

// The cache over a stretch of a run: its level at each packet made, the
// governor's trims, the pulls it refused and the packets sent late.
struct Figures {
  uint64_t lowest = UINT64_MAX, highest = 0;
  uint64_t trims = 0, trimmed_frames = 0;
  uint64_t refused = 0, late = 0;
};

std::string text(const Figures& f) {
  char line[200];
  std::snprintf(line, sizeof line, "level %llu..%llu, %llu trims (%llu frames), %llu refused pulls, %llu late sends",
                static_cast<unsigned long long>(f.lowest), static_cast<unsigned long long>(f.highest),
                static_cast<unsigned long long>(f.trims), static_cast<unsigned long long>(f.trimmed_frames),
                static_cast<unsigned long long>(f.refused), static_cast<unsigned long long>(f.late));
  return line;
}

// Runs `ms` milliseconds of `device` from `device_from_ms` of its own clock,
// the session's clock at `from_ms`, adding to `judged` what happens from
// `judged_from_ms` of them on, once the startup gate has been open kSettleMs.
void run_device(live_capture_sim::CaptureSession& session, live_capture_sim::SimulatedDevice& device,
                int64_t from_ms, int64_t device_from_ms, int64_t ms, int64_t judged_from_ms, Figures& judged) {
  DdrCache& cache = session.cache;
  int64_t open_from = cache.prime_satisfied ? 0 : -1;
  uint64_t trims_before = cache.governor_trims.events, frames_before = cache.governor_trims.frames;
  for (int64_t local = 0; local < ms; ++local) {
    const int64_t now_us = 1'000'000 + (from_ms + local) * 1000;
    live_capture_sim::feed_device_blocks(device, cache, device_from_ms + local, now_us, false);
    const live_capture_sim::Step step = session.step(now_us);
    if (open_from < 0 && cache.prime_satisfied) open_from = local;
    if (open_from < 0 || local < std::max(judged_from_ms, open_from + kSettleMs)) {
      trims_before = cache.governor_trims.events;
      frames_before = cache.governor_trims.frames;
      continue;
    }
    judged.late += step.late;
    if (step.refused) ++judged.refused;
    if (step.pulled > 0) {
      judged.lowest = std::min(judged.lowest, ddr_cached_frames(cache));
      judged.highest = std::max(judged.highest, ddr_cached_frames(cache));
    }
  }
  judged.trims += cache.governor_trims.events - trims_before;
  judged.trimmed_frames += cache.governor_trims.frames - frames_before;
}

struct RebindRun {
  Figures after;  // from the re-bind on
  // Over as long: the first device had the capture not re-bound (for the
  // same device), or a session that starts on the second device.
  Figures reference;
  uint64_t target = 0;
};

RebindRun simulate(const RebindCase& c) {
  RebindRun run;
  live_capture_sim::CaptureSession session;
  live_capture_sim::SimulatedDevice first = live_capture_sim::device_off_by(c.before_ppm);
  Figures unjudged;
  run_device(session, first, 0, 0, c.rebind_at_ms, c.rebind_at_ms, unjudged);
  live_capture_sim::SimulatedDevice second = live_capture_sim::device_off_by(c.after_ppm);
  second.lateness.seed = 777;
  if (c.another_device) {
    live_capture_sim::CaptureSession fresh_session;
    live_capture_sim::SimulatedDevice fresh_device = second;
    run_device(fresh_session, fresh_device, 0, 0, kAfterMs, 0, run.reference);
  } else {
    live_capture_sim::CaptureSession kept_session = session;
    live_capture_sim::SimulatedDevice kept_device = first;
    run_device(kept_session, kept_device, c.rebind_at_ms, c.rebind_at_ms, kAfterMs, 0, run.reference);
  }
  // What the worker does when the capture's source generation moves.
  switch_ddr_cache_source(session.cache, c.another_device);
  run_device(session, second, c.rebind_at_ms, 0, kAfterMs, 0, run.after);
  run.target = session.cache.target_frames;
  return run;
}

class CaptureRebindRate : public testing::TestWithParam<RebindCase> {};

TEST_P(CaptureRebindRate, AnotherDeviceStartsItsRateAfreshTheSameOneKeepsIt) {
  const RebindCase& c = GetParam();
  const RebindRun run = simulate(c);
  const double margin = kMarginShare * static_cast<double>(run.target);
  const std::string seen = "after the re-bind " + text(run.after) +
                           (c.another_device ? "; a session that starts on the second device "
                                             : "; the first device had it not re-bound ") +
                           text(run.reference) + " (target " + std::to_string(run.target) + ")";
  std::printf("[ rebind ] %s: %s\n", c.name, seen.c_str());
  EXPECT_LE(run.after.trims, run.reference.trims) << seen;
  EXPECT_LE(run.after.refused, run.reference.refused) << seen;
  EXPECT_LE(run.after.late, run.reference.late) << seen;
  // Where the cache stands, or nearer its target: a re-bind primes it again.
  const auto target = static_cast<double>(run.target);
  EXPECT_GE(static_cast<double>(run.after.lowest), std::min<double>(run.reference.lowest, target) - margin) << seen;
  EXPECT_LE(static_cast<double>(run.after.highest), std::max<double>(run.reference.highest, target) + margin) << seen;
}

INSTANTIATE_TEST_SUITE_P(Steps, CaptureRebindRate,
                         testing::Values(RebindCase{"slow_500ppm_to_fast_500ppm", -500.0, 500.0, true},
                                         RebindCase{"fast_500ppm_to_slow_500ppm", 500.0, -500.0, true},
                                         RebindCase{"same_clock_to_fast_300ppm", 0.0, 300.0, true},
                                         RebindCase{"slow_500ppm_same_device", -500.0, -500.0, false},
                                         RebindCase{"fast_300ppm_same_device", 300.0, 300.0, false},
                                         // While the level the rate held before it was found is won
                                         // back at +1000 ppm: the ratio went on there after the re-bind
                                         // and drained the re-primed cache to 1647 frames.
                                         RebindCase{"fast_500ppm_same_device_winning_back", 500.0, 500.0, false,
                                                    70'000}),
                         [](const testing::TestParamInfo<RebindCase>& info) { return std::string(info.param.name); });

}  // namespace capture_rebind_rate_test
