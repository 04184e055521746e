// A governed capture on a stepped clock, its cache bound to a stream handle
// and the health monitor's buffer governor deciding once a second as the
// monitor's tick does: a device 500 ppm slow or fast, also suspended for
// 4 s just after its rate was found, and stalls of the worker or of the
// capture path, whose frames then come at once. Within two
// simulated minutes the cache stands within 25 % of its target and stays
// there, and the governor's ten-second line says what the cache did with
// the governor's decisions: no line asks for a trim the cache never made
// without saying so (support/live_capture_sim.h runs the worker and the
// sender).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/stream_handle.h"
#include "playback/health/buffer_governor_tick.h"
#include "support/line_check.h"
#include "support/live_capture_sim.h"
#include "support/simulated_device.h"

namespace governor_cache_level_test {

constexpr int64_t kEndMs = 240'000;
constexpr int64_t kStallAtMs = 60'000;
constexpr double kLevelShare = 0.25;  // of the target

struct LevelCase {
  const char* name;
  double device_ppm;
  int64_t stall_ms = 0;  // the path holds the device's blocks this long from kStallAtMs
  int64_t judged_from_ms = 120'000;
  int64_t worker_stall_ms = 0;  // the worker and the sender get no time this long from kStallAtMs
  int64_t suspend_ms = 0;  // the device makes no frames this long from kStallAtMs (a suspended sound card)
};

struct LevelRun {
  std::vector<uint64_t> levels;  // each second's median
  std::vector<std::string> governor_lines;
  uint64_t target = 0;
  uint64_t trim_events = 0, trimmed_frames = 0;  // every trim, whatever made it
  uint64_t governor_trim_events = 0, governor_trimmed_frames = 0;
};

LevelRun simulate(const LevelCase& c) {
  live_capture_sim::CaptureSession session;
  StreamHandle handle;
  DdrCache& cache = session.cache;
  cache.published = &handle.live;
  cache.decision = &handle.governor;
  cache.governor.graph_owned = true;
  RuntimeBufferGovernorMachine governor;
  init_buffer_governor_machine(governor);
  reset_buffer_governor(governor, 1, "playback_worker_start");
  live_capture_sim::SimulatedDevice device = live_capture_sim::device_off_by(c.device_ppm);
  if (c.stall_ms > 0) {
    device.held_from_ms = kStallAtMs;
    device.held_until_ms = kStallAtMs + c.stall_ms;
  }
  LevelRun run;
  std::vector<uint64_t> levels;
  for (int64_t ms = 0; ms < kEndMs; ++ms) {
    const int64_t now_us = 1'000'000 + ms * 1000;
    const bool suspended = ms >= kStallAtMs && ms < kStallAtMs + c.suspend_ms;
    live_capture_sim::feed_device_blocks(device, cache, ms, now_us, suspended);
    if (ms < kStallAtMs || ms >= kStallAtMs + c.worker_stall_ms) (void)session.step(now_us);
    levels.push_back(ddr_cached_frames(cache));
    if (levels.size() < 1000) continue;
    std::nth_element(levels.begin(), levels.begin() + 500, levels.end());
    run.levels.push_back(levels[500]);
    levels.clear();
    const uint64_t ticks = run.levels.size() - 1;
    const BufferGovernorTickLines lines = run_buffer_governor_tick(
        governor, handle, HealthWindow{}, BufferGovernorTick{SourceKind::WasapiLoopback, 0, true, ticks});
    if (!lines.snapshot.empty()) run.governor_lines.push_back(lines.snapshot);
  }
  run.target = cache.target_frames;
  run.trim_events = cache.trim_events;
  run.trimmed_frames = cache.trimmed_frames;
  run.governor_trim_events = cache.governor_trims.events;
  run.governor_trimmed_frames = cache.governor_trims.frames;
  return run;
}

class GovernorCacheLevelTest : public testing::TestWithParam<LevelCase> {};

TEST_P(GovernorCacheLevelTest, TheCacheStandsNearItsTargetWithinTwoMinutesAndTheLineSaysWhatItDid) {
  const LevelCase& c = GetParam();
  const LevelRun run = simulate(c);
  std::string trace;  // every fifth second's level
  for (size_t s = 0; s < run.levels.size(); s += 5) {
    trace += " " + std::to_string(s) + "s:" + std::to_string(run.levels[s]);
  }
  const double margin = kLevelShare * static_cast<double>(run.target);
  uint64_t lowest = UINT64_MAX, highest = 0;
  for (auto s = static_cast<size_t>(c.judged_from_ms / 1000); s < run.levels.size(); ++s) {
    lowest = std::min(lowest, run.levels[s]);
    highest = std::max(highest, run.levels[s]);
  }
  EXPECT_GE(static_cast<double>(lowest), static_cast<double>(run.target) - margin) << "level every 5 s:" << trace;
  EXPECT_LE(static_cast<double>(highest), static_cast<double>(run.target) + margin) << "level every 5 s:" << trace;
  // Each line's decision and what the cache did: a trim the governor asks
  // for is made (the cache's trims grow) or the cache says why it held back.
  std::string said;
  uint64_t previous_trims = 0;
  for (size_t k = 0; k < run.governor_lines.size(); ++k) {
    const std::string& line = run.governor_lines[k];
    const std::optional<fsm_test::KvLine> kv = fsm_test::parse_kv_line(line);
    ASSERT_TRUE(kv.has_value()) << line;
    ASSERT_EQ(kv->map.count("cache_action"), 1u) << line;
    const std::string action = kv->at("action"), cache_action = kv->at("cache_action");
    const uint64_t trims = std::stoull(kv->at("cache_trim_events"));
    said += " " + std::to_string(k * 10) + "s:" + action + "/" + cache_action + "/" + std::to_string(trims);
    const bool asks_for_a_trim = action.find("Trim") != std::string::npos || action.find("Rebase") != std::string::npos;
    if (asks_for_a_trim && k > 0) {
      const bool held_back_and_said_why = cache_action == "capture_burst_observe";
      EXPECT_TRUE(trims > previous_trims || held_back_and_said_why) << line;
    }
    if (static_cast<int64_t>(k) * 10'000 >= c.judged_from_ms) {
      EXPECT_EQ(action, "ObserveOnly") << "the governor still asks at " << k * 10 << " s:" << said;
    }
    previous_trims = trims;
  }
  const fsm_test::KvLine last = *fsm_test::parse_kv_line(run.governor_lines.back());
  EXPECT_EQ(std::stoull(last.at("cache_trim_events")), run.governor_trim_events) << run.governor_lines.back();
  EXPECT_EQ(std::stoull(last.at("cache_trimmed_frames")), run.governor_trimmed_frames) << run.governor_lines.back();
  // A device off by its rate is followed by the rate, not by trims.
  if (c.device_ppm != 0.0) {
    EXPECT_EQ(run.trim_events, 0u) << "governor lines (action/cache action/trims):" << said;
  }
  std::printf("[ governed level ] %s: from %lld s level %llu..%llu frames (target %llu), %llu trims of %llu frames; "
              "level every 5 s:%s; governor lines (action/cache action/trims):%s\n",
              c.name, static_cast<long long>(c.judged_from_ms / 1000), static_cast<unsigned long long>(lowest),
              static_cast<unsigned long long>(highest), static_cast<unsigned long long>(run.target),
              static_cast<unsigned long long>(run.trim_events), static_cast<unsigned long long>(run.trimmed_frames),
              trace.c_str(), said.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GovernorCacheLevelTest,
    testing::Values(LevelCase{"slow_500ppm", -500.0}, LevelCase{"fast_500ppm", 500.0},
                    LevelCase{"path_stall_450ms", 0.0, 450, kStallAtMs + 120'000},
                    LevelCase{"path_stall_644ms", 0.0, 644, kStallAtMs + 120'000},
                    LevelCase{"worker_stall_450ms", 0.0, 0, kStallAtMs + 120'000, 450},
                    LevelCase{"worker_stall_644ms", 0.0, 0, kStallAtMs + 120'000, 644},
                    LevelCase{"slow_500ppm_suspend_4s", -500.0, 0, kStallAtMs + 10'000, 0, 4000},
                    LevelCase{"fast_500ppm_suspend_4s", 500.0, 0, kStallAtMs + 10'000, 0, 4000}),
    [](const testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

}  // namespace governor_cache_level_test
