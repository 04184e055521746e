// A governed capture's live cache against its target, on a stepped clock,
// with the runtime buffer governor deciding once a second as the health
// monitor does and the cache acting on its decisions: a device far off the
// sender's clock, and a sender stall whose lateness the sender's clock gives
// up, which leaves the cache that much fuller (nothing here primes the cache
// again after it, as the worker does: whatever leaves the cache high, the
// governor must bring it back). Within two minutes the cache
// stands within a quarter of its target, and the governor's ten-second line
// says what the cache made of its decisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fsm/buffer_governor.h"
#include "pipeline/audio_worker_config.h"
#include "pipeline/ddr_cache.h"
#include "pipeline/governor_cache_outcome.h"
#include "support/simulated_device.h"

namespace capture_level_governor_test {

constexpr double kRate = 44100.0;
constexpr uint64_t kTarget = 2816;
// The sender sends late packets at once up to half a second late (the
// receiver's latency) and gives up the rest.
constexpr double kMostLateSeconds = 0.5;
constexpr double kSettleSeconds = 120.0;
constexpr double kJudgedSeconds = 180.0;

struct LevelCase {
  const char* name;
  double device_ppm;
  double stall_at = -1.0;
  double stall_seconds = 0.0;
  // A text the governor's lines name once the cache holds too much (a trim
  // made), or null when it never does.
  const char* trimmed_by = nullptr;
};

struct LevelRun {
  std::vector<uint64_t> per_second;  // the cache at each governor tick
  std::vector<std::string> lines;    // the ten-second lines
  std::string trace;                 // cache and ratio every 20 s
  uint64_t trims = 0;
};

LevelRun simulate(const LevelCase& p, double seconds) {
  const DdrGovernorSettings governor{true, true, kTarget, 4224, 5632, 11025};
  const AudioWorkerConfig config = read_audio_worker_config(2, governor, 1);
  DdrCache cache = make_ddr_cache(config);
  LiveCachePublished live;
  GovernorDecisionFields decision;
  cache.published = &live;
  cache.decision = &decision;
  RuntimeBufferGovernorMachine machine;
  reset_buffer_governor(machine, 1, "test");
  live_capture_sim::SimulatedDevice device = live_capture_sim::device_off_by(p.device_ppm);
  LevelRun run;
  uint64_t queued = 0;
  double next_send = -1.0;
  std::vector<int16_t> packet;
  for (int64_t ms = 0; ms < static_cast<int64_t>(seconds * 1000); ++ms) {
    const double now = static_cast<double>(ms) / 1000.0;
    const int64_t now_us = 1000000 + ms * 1000;
    live_capture_sim::feed_device_blocks(device, cache, ms, now_us, false);
    const bool stalled = now >= p.stall_at && now < p.stall_at + p.stall_seconds;
    if (!stalled && next_send >= 0.0) {
      next_send = std::max(next_send, now - kMostLateSeconds);
      while (queued > 0 && next_send <= now) {
        --queued;
        next_send += 352.0 / kRate;
      }
    }
    for (uint64_t made = 0; queued < config.refill_target && made < config.refill_max_per_wake; ++made) {
      if (!pull_ddr_packet_frames(cache, packet, false, now_us)) break;
      if (next_send < 0.0) next_send = now;
      ++queued;
    }
    if (ms % 1000 == 0 && ms > 0) {
      // The health monitor's tick: one observation, one decision handed over.
      BufferGovernorInput in;
      in.source = SourceKind::WasapiLoopback;
      in.graph_running_like = true;
      in.estimated_live_backlog_frames = live.ddr_cache_frames.load();
      in.ddr_ms = in.estimated_live_backlog_frames * 1000 / 44100;
      std::string decisions;
      const BufferGovernorDecision d = decide_buffer_governor(machine, in, decisions);
      decision.action = static_cast<int32_t>(d.action);
      decision.trim_frames = d.trim_frames;
      run.per_second.push_back(ddr_cached_frames(cache));
      if (ms % 10000 == 0) {
        run.lines.push_back(format_buffer_governor_snapshot(machine, "duVUrav WIP016H11K_BUFFER_GOVERNOR_10S") +
                            format_governor_cache_outcome(live));
      }
    }
    if (ms % 20000 == 0) {
      run.trace += " " + std::to_string(ms / 1000) + "s:" + std::to_string(ddr_cached_frames(cache)) + "/" +
                   std::to_string((cache.ratio - 1.0) * 1e6).substr(0, 6) + "ppm";
    }
  }
  run.trims = cache.trim_events;
  return run;
}

std::string lines_text(const std::vector<std::string>& lines, size_t from) {
  std::string text;
  for (size_t k = from; k < lines.size(); ++k) text += "\n  " + lines[k];
  return text;
}

class CaptureLevelGovernorTest : public testing::TestWithParam<LevelCase> {};

TEST_P(CaptureLevelGovernorTest, CacheComesBackWithinAQuarterOfItsTarget) {
  const LevelCase& p = GetParam();
  const double start = p.stall_at >= 0.0 ? p.stall_at + p.stall_seconds : 0.0;
  const LevelRun run = simulate(p, start + kJudgedSeconds);
  // The cache's standing level: the median of ten seconds' ticks (a tick
  // finds it anywhere within a packet and a block of where it stands).
  uint64_t lowest = UINT64_MAX, highest = 0;
  for (size_t s = static_cast<size_t>(start + kSettleSeconds); s + 10 <= run.per_second.size(); s += 10) {
    std::vector<uint64_t> ten(run.per_second.begin() + static_cast<std::ptrdiff_t>(s),
                              run.per_second.begin() + static_cast<std::ptrdiff_t>(s + 10));
    std::nth_element(ten.begin(), ten.begin() + 5, ten.end());
    lowest = std::min(lowest, ten[5]);
    highest = std::max(highest, ten[5]);
  }
  const std::string context = std::string("cache/ratio:") + run.trace + lines_text(run.lines, 0);
  EXPECT_GE(lowest, kTarget * 3 / 4) << context;
  EXPECT_LE(highest, kTarget * 5 / 4) << context;
  // Every line names what the cache did; none reports a trim it did not make.
  const auto names = [&run](const char* what) {
    return std::any_of(run.lines.begin(), run.lines.end(),
                       [what](const std::string& l) { return l.find(std::string("cache_last_trim=") + what) != std::string::npos; });
  };
  for (const std::string& l : run.lines) EXPECT_NE(l.find(" cache_action="), std::string::npos) << l;
  if (p.trimmed_by != nullptr) {
    EXPECT_GT(run.trims, 0u) << context;
    EXPECT_TRUE(names(p.trimmed_by)) << context;
  } else {
    EXPECT_EQ(run.trims, 0u) << context;
  }
  // Two minutes after the stall, the governor asks for nothing.
  const std::string last = run.lines.back();
  EXPECT_NE(last.find("action=ObserveOnly"), std::string::npos) << last;
  std::printf("[ level    ] %s: cache from %.0f s %llu..%llu frames (target %llu), %llu trims;%s\n  first line after: %s\n"
              "  last line: %s\n",
              p.name, start + kSettleSeconds, static_cast<unsigned long long>(lowest),
              static_cast<unsigned long long>(highest), static_cast<unsigned long long>(kTarget),
              static_cast<unsigned long long>(run.trims), run.trace.c_str(),
              run.lines[std::min(run.lines.size() - 1, static_cast<size_t>(start / 10.0) + 1)].c_str(), last.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureLevelGovernorTest,
    testing::Values(// A device far off the sender's clock, either way.
                    LevelCase{"slow_500ppm", -500.0}, LevelCase{"fast_500ppm", 500.0},
                    // The sender's clock gives up all but half a second: the
                    // cache is left 144 ms (hard band) or 350 ms (emergency) fuller.
                    LevelCase{"same_clock_sender_stall_644ms", 0.0, 60.0, 0.644, "h11n_source_age_hard_trim_to_target"},
                    LevelCase{"same_clock_sender_stall_850ms", 0.0, 60.0, 0.85, "h11n_source_age_emergency_rebase_to_newest_target"},
                    LevelCase{"slow_500ppm_sender_stall_644ms", -500.0, 90.0, 0.644,
                              "h11n_source_age_hard_trim_to_target"}),
    [](const testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

}  // namespace capture_level_governor_test
