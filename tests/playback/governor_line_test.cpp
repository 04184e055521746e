// The governor's ten-second line against what happened to the live cache,
// on a stepped clock: the worker feeds a packet's frames and takes a packet
// every 8 ms, and the health monitor's governor decides once a second. The
// line reports a decision beside the cache's figures after the cache had its
// chance to act on it; its trims are the governor's own (a re-prime's trim
// and the frames a sender's clock jump gave up are not), its cache action
// the last trim's reason or a burst held back against the governor's ask.
// The line judged is the one for the decision of the eleventh second, read
// with the tests' own key=value parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fsm/buffer_governor.h"
#include "pipeline/ddr_cache.h"
#include "pipeline/live_cache_reprime.h"
#include "pipeline/stream_handle.h"
#include "playback/health/buffer_governor_tick.h"
#include "support/line_check.h"

namespace governor_line_test {

constexpr uint64_t kPacket = 352;
constexpr uint64_t kTarget = 2816;
constexpr int64_t kStepUs = 7982;  // one packet at 44.1 kHz
constexpr int kStepsPerSecond = 125;
constexpr int kSeconds = 12;
constexpr int kReportedSecond = 10;  // the decision the judged line reports
constexpr uint64_t kBurstFrames = 3184;  // lifts the cache to 6000 frames, above the hard mark (5632)

enum class Event {
  None,
  Burst,      // a block that lifts the cache above the hard mark arrives just before the second's decision
  PassingBurst,  // such a block at the second's start, then none until the sender took it back to the target
  Reprime,    // the cache is primed again and the gate reopens on a cache that overshot it
  ClockJump,  // the worker drops frames the sender's clock gave up
};

struct LineCase {
  const char* name;
  SourceKind source;
  bool rate_controlled;  // a capture read at the rate control's ratio, which holds back a burst
  Event event;
  int event_second;
  // The judged line.
  const char* action;
  const char* cache_action;
  uint64_t cache_trim_events, cache_trimmed_frames;
  uint64_t all_trimmed_frames;  // what the cache dropped by any trim: the event's trim did happen
};

struct LineRun {
  std::vector<std::string> lines;
  uint64_t all_trim_events = 0, all_trimmed_frames = 0;
  uint64_t governor_trim_events = 0, governor_trimmed_frames = 0;
  std::string last_trim_action;
};

// A cache at its target, fed by a loopback capture that the governor owns,
// or by a file on the sender's own clock (no governor).
DdrCache cache_for(SourceKind source, bool rate_controlled, StreamHandle& handle) {
  DdrCache c;
  c.rate_controlled = rate_controlled;
  if (source == SourceKind::WasapiLoopback) c.governor = DdrGovernorSettings{true, true, kTarget, 4224, 5632, 11025};
  c.target_frames = kTarget;
  c.published = &handle.live;
  c.decision = &handle.governor;
  return c;
}

void feed(DdrCache& c, uint64_t frames, int64_t now_us) {
  const int64_t first_us = now_us - static_cast<int64_t>(frames * 1'000'000 / 44'100);
  PcmBlockInfo info{0, static_cast<uint32_t>(frames), static_cast<uint64_t>(first_us), true, true};
  feed_ddr_cache(c, PcmBlock(2 * frames, 1), info, now_us);
}

void take_packet(DdrCache& c, int64_t now_us) {
  std::vector<int16_t> packet;
  ASSERT_TRUE(pull_ddr_packet_frames(c, packet, false, now_us));
}

LineRun simulate(const LineCase& p) {
  StreamHandle handle;
  DdrCache cache = cache_for(p.source, p.rate_controlled, handle);
  RuntimeBufferGovernorMachine governor;
  init_buffer_governor_machine(governor);
  reset_buffer_governor(governor, 1, "playback_worker_start");
  int64_t now_us = 10'000'000;
  feed(cache, kTarget, now_us);
  take_packet(cache, now_us);  // opens the startup gate
  feed(cache, kPacket, now_us);
  LineRun run;
  for (int second = 0; second < kSeconds; ++second) {
    for (int step = 0; step < kStepsPerSecond; ++step) {
      now_us += kStepUs;
      uint64_t extra = 0;
      const bool event_second = second == p.event_second;
      if (event_second && step == kStepsPerSecond - 1 && p.event == Event::Burst) extra = kBurstFrames;
      if (event_second && p.event == Event::PassingBurst && step < 10) {
        if (step == 0) feed(cache, kPacket + kBurstFrames, now_us);
        take_packet(cache, now_us);
        continue;
      }
      if (event_second && step == 0 && p.event == Event::Reprime) {
        reprime_live_cache(cache);
        for (int block = 0; block < 4; ++block) feed(cache, kPacket, now_us);  // what the gap held back, at once
      }
      if (event_second && step == 0 && p.event == Event::ClockJump) {
        (void)trim_ddr_cache(cache, 2 * kPacket, "sender_clock_jump");  // as the worker drops them
        extra = 2 * kPacket;
      }
      feed(cache, kPacket + extra, now_us);
      take_packet(cache, now_us);
    }
    const BufferGovernorTickLines lines = run_buffer_governor_tick(
        governor, handle, HealthWindow{},
        BufferGovernorTick{p.source, 0, true, static_cast<uint64_t>(second)});
    if (!lines.snapshot.empty()) run.lines.push_back(lines.snapshot);
  }
  run.all_trim_events = cache.trim_events;
  run.all_trimmed_frames = cache.trimmed_frames;
  run.governor_trim_events = cache.governor_trims.events;
  run.governor_trimmed_frames = cache.governor_trims.frames;
  run.last_trim_action = cache.last_trim_action;
  return run;
}

class GovernorLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(GovernorLineTest, EachFigureIsWhatTheGovernorsDecisionsDid) {
  const LineCase& p = GetParam();
  const LineRun run = simulate(p);
  // Lines for the decisions of the first and the eleventh second.
  ASSERT_EQ(run.lines.size(), 2u);
  const std::string& line = run.lines[1];
  const std::optional<fsm_test::KvLine> kv = fsm_test::parse_kv_line(line);
  ASSERT_TRUE(kv.has_value()) << line;
  EXPECT_EQ(kv->head, "duVUrav WIP016H11K_BUFFER_GOVERNOR_10S");
  EXPECT_EQ(kv->at("action"), p.action) << line;
  EXPECT_EQ(kv->at("cache_action"), p.cache_action) << line;
  EXPECT_EQ(kv->at("cache_trim_events"), std::to_string(p.cache_trim_events)) << line;
  EXPECT_EQ(kv->at("cache_trimmed_frames"), std::to_string(p.cache_trimmed_frames)) << line;
  EXPECT_EQ(run.all_trimmed_frames, p.all_trimmed_frames);
  std::printf("[ governor line ] %s: action=%s cache_action=%s cache_trim_events=%s cache_trimmed_frames=%s; "
              "the cache's own counts: %llu trims of %llu frames (the governor's %llu of %llu), last %s\n",
              p.name, kv->at("action").c_str(), kv->at("cache_action").c_str(), kv->at("cache_trim_events").c_str(),
              kv->at("cache_trimmed_frames").c_str(), static_cast<unsigned long long>(run.all_trim_events),
              static_cast<unsigned long long>(run.all_trimmed_frames),
              static_cast<unsigned long long>(run.governor_trim_events),
              static_cast<unsigned long long>(run.governor_trimmed_frames), run.last_trim_action.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GovernorLineTest,
    testing::Values(
        // The decision asks for a trim and the cache makes it in the next second: the line shows it.
        LineCase{"trim_asked_for_on_its_line", SourceKind::WasapiLoopback, false, Event::Burst, kReportedSecond,
                 "WasapiHardTrimToTarget", "graph_owned_hard_trim_to_target", 1, kBurstFrames, kBurstFrames},
        // A trim seconds before the line: its reason stays the cache's action while the governor observes.
        LineCase{"earlier_trim_keeps_its_reason", SourceKind::WasapiLoopback, false, Event::Burst, 3, "ObserveOnly",
                 "graph_owned_hard_trim_to_target", 1, kBurstFrames, kBurstFrames},
        // A capture's burst is held back for the sender that is owed it: when the governor asked for a trim,
        // the line says so; a burst the sender took before any decision leaves the cache's action as it was.
        LineCase{"burst_held_back_when_asked", SourceKind::WasapiLoopback, true, Event::Burst, kReportedSecond,
                 "WasapiHardTrimToTarget", "capture_burst_observe", 0, 0, 0},
        LineCase{"burst_passed_unasked", SourceKind::WasapiLoopback, true, Event::PassingBurst, kReportedSecond,
                 "ObserveOnly", "observe", 0, 0, 0},
        LineCase{"nothing_happened", SourceKind::WasapiLoopback, false, Event::None, 0, "ObserveOnly", "observe", 0, 0,
                 0},
        // The gate keeps its target and the block that met it: the 4 blocks the gap held back are dropped.
        LineCase{"reprime_trim_is_not_the_governors", SourceKind::WasapiLoopback, false, Event::Reprime, 5,
                 "ObserveOnly", "observe", 0, 0, 4 * kPacket},
        LineCase{"clock_jump_trim_is_not_the_governors", SourceKind::AudioFile, false, Event::ClockJump, 5,
                 "NoTrimForAudioFile", "observe", 0, 0, 2 * kPacket}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

}  // namespace governor_line_test
