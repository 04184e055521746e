// The health monitor on a real control session with the receiver emulator:
// its once-a-second lines and a stop that ends it within one wait slice; the
// retransmission governor's escalation while the emulator keeps asking for
// packets that are long gone (time-sync burst, soft FLUSH, rebuild), with the
// lighter steps left to the heartbeat while /feedback fails; and the opt-in
// park of a session that went idle.
#include <gtest/gtest.h>

#include "supervised_session.h"
#include "support/starvation_report.h"

namespace {

using namespace playback_test;

TEST(HealthMonitorConcurrency, WritesItsLinesEverySecondAndAStopEndsTheWaitWithinASlice) {
  SupervisedSession s({});
  ASSERT_TRUE(s.started) << s.lines;
  auto monitor = start_monitor(s);
  ASSERT_EQ(wait_for_lines(s.log, "RC2A5_RENDER_HEALTH_5S:", 1, 8000ms).size(), 1u);
  s.monitor_stop.store(true);
  EXPECT_TRUE(monitor->finishes_within(kStopEndsAWaitWithin)) << duv_test::host_load_text();

  EXPECT_EQ(s.log.lines_with("WIP016_MASTER_CLOCK_GRAPH_HEALTH_READY:").size(), 1u);
  EXPECT_EQ(s.log.lines_with("RC2A6_PATCH1_IDLE_PARK_POLICY: enabled=false threshold_seconds=0").size(), 1u);
  const uint64_t ticks = s.windows.load();
  EXPECT_EQ(ticks, 5u);  // stopped in the wait after the fifth
  EXPECT_EQ(s.log.lines_with("MASTER_CLOCK_GRAPH_HEALTH_1S:").size(), ticks);
  EXPECT_EQ(s.log.lines_with("WIP016H11K_BUFFER_GOVERNOR_10S").size(), 1u);  // the first decision's, at the second tick
  const auto five = s.log.lines_with("RC2A5_RENDER_HEALTH_5S:");
  EXPECT_TRUE(contains(five[0], "elapsed_s=5 media_state=idle_prestart")) << five[0];
  EXPECT_EQ(s.log.lines_with("MASTER_CLOCK_GRAPH_HEALTH_THREAD_EXIT: stopped=true").size(), 1u);
  {
    std::lock_guard<std::mutex> lock(s.render_proof.mutex);
    EXPECT_TRUE(contains(s.render_proof.text, "windows=5 risk_windows=0")) << s.render_proof.text;
  }
  EXPECT_TRUE(s.render_healthy.load());
  EXPECT_FALSE(s.session_stop.load());
  EXPECT_TRUE(s.log.lines_with("NETWORK_GOVERNOR_RTX_ACTIVITY").empty());
}

// The governor's table with a receiver that asks for long-gone packets every
// 200 ms: streak 2 a burst of 3 time-sync packets 30 ms apart, streak 4 the
// soft FLUSH (its success resets the streak), streak 6 the rebuild, whatever
// /feedback does; while the heartbeat reports failures, the lighter steps are
// its own and the governor only rebuilds.
struct EvictedCase {
  const char* name;
  std::vector<std::string> knobs;
  uint32_t heartbeat_fail_streak;
  bool expect_light_steps;
  bool expect_flush_ok;
  bool expect_rebuild;
};
void PrintTo(const EvictedCase& c, std::ostream* out) { *out << c.name; }


class HealthMonitorRtxGovernorConcurrency : public testing::TestWithParam<EvictedCase> {};

TEST_P(HealthMonitorRtxGovernorConcurrency, EscalatesAsTheReceiverKeepsAskingForEvictedPackets) {
  const EvictedCase& c = GetParam();
  SupervisedSession s(c.knobs);
  ASSERT_TRUE(s.started) << s.lines;
  s.fail_streak.store(c.heartbeat_fail_streak);
  auto monitor = start_monitor(s);

  if (c.expect_rebuild) {
    ASSERT_TRUE(monitor->finishes_within(15000ms));
    EXPECT_TRUE(s.recovery_requested.load());
    EXPECT_TRUE(s.session_stop.load());
    EXPECT_FALSE(s.monitor_stop.load());
    EXPECT_EQ(graph_phase(s.authority), GraphPhase::Rebuilding);
    // Only the heartbeat's rebuild moves the RTSP machine and the serializer.
    EXPECT_EQ(s.rtsp.state, RtspSessionState::Playing);
    const auto rebuild = s.log.lines_with("WIP016_NET_RECOVERY_RECEIVER_UNRECOVERABLE_RTX:");
    ASSERT_EQ(rebuild.size(), 1u);
    EXPECT_TRUE(contains(rebuild[0], "unfulfilled_streak=6 action=full_SETUP_RECORD_rebuild")) << rebuild[0];
    EXPECT_EQ(s.log.lines_with("MASTER_CLOCK_GRAPH_HEALTH_THREAD_EXIT: stopped=true").size(), 1u);
  } else {
    ASSERT_EQ(wait_for_events(s.emulator, {"\"event\": \"pt85_asking_ended\""}, 1, 10000ms).size(), 1u);
    // Two quiet seconds bring the streak down without further steps.
    const uint64_t ticks = s.windows.load();
    while (s.windows.load() < ticks + 2 && !monitor->finishes_within(100ms)) {
    }
    EXPECT_FALSE(s.session_stop.load());
    EXPECT_TRUE(s.log.lines_with("RECEIVER_UNRECOVERABLE_RTX").empty());
  }

  const auto activity = s.log.lines_with("NETWORK_GOVERNOR_RTX_ACTIVITY: pt85_delta=");
  EXPECT_GE(activity.size(), 4u);
  EXPECT_FALSE(s.log.lines_with("BREL_STYLE_NETWORK_CACHE_SCORE: score=").empty());
  const RtxCacheStats stats = snapshot_rtx_cache_stats();
  EXPECT_GT(stats.pt85_missed_packets, 0u);
  EXPECT_EQ(stats.pt85_fulfilled_packets, 0u);

  const auto pt84_only = s.log.lines_with("WIP016_NET_RECOVERY_RTX_PT84_ONLY: unfulfilled_streak=2");
  const auto attempts = s.log.lines_with("WIP016_NET_RECOVERY_RTX_SOFT_FLUSH_ATTEMPT: unfulfilled_streak=4");
  const auto flush = s.requests("flush");
  if (!c.expect_light_steps) {
    EXPECT_TRUE(pt84_only.empty());
    EXPECT_TRUE(attempts.empty());
    EXPECT_TRUE(flush.empty());
    EXPECT_TRUE(s.log.lines_with("NET_RECOVERY_PT84_RESYNC_BURST").empty());
    return;
  }
  ASSERT_EQ(pt84_only.size(), 1u);
  const auto bursts = s.log.lines_with("NET_RECOVERY_PT84_RESYNC_BURST: requested=3 ok=3");
  ASSERT_EQ(bursts.size(), 1u);
  // The burst's three packets at the emulator's control port, 30 ms apart.
  const auto sync = s.time_sync_packets();
  ASSERT_GE(sync.size(), 4u);
  EXPECT_TRUE(arrived_apart(sync[sync.size() - 3], sync.back(), 54, 300));
  ASSERT_EQ(attempts.size(), 1u);
  ASSERT_EQ(flush.size(), 1u);
  EXPECT_EQ(json_text_field(flush[0], "rtp_info"), "seq=" + std::to_string(s.result.first_rtp_seq) +
                                                        ";rtptime=" + std::to_string(s.result.first_rtp_timestamp));
  EXPECT_EQ(s.log.lines_with("GRAPH_AUTHORITY_RTX_SOFT_REANCHOR_BEGIN").size(), 1u);
  EXPECT_TRUE(contains(attempts[0], std::string("flush_ok=") + (c.expect_flush_ok ? "true" : "false"))) << attempts[0];
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, HealthMonitorRtxGovernorConcurrency,
    testing::Values(EvictedCase{"FlushRepairs", {"--ask-evicted", "4.5"}, 0, true, true, false},
                    EvictedCase{"FlushRefusedThenRebuild", {"--ask-evicted", "12", "--status", "flush=454"}, 0,
                                true, false, true},
                    EvictedCase{"FeedbackFailingOnlyRebuild", {"--ask-evicted", "12"}, 1, false, false, true}),
    [](const testing::TestParamInfo<EvictedCase>& info) { return info.param.name; });

// With the opt-in park at 2 s, a session that sent audio and then went quiet
// is ended cleanly after two idle seconds: session_stop alone, no rebuild.
TEST(HealthMonitorConcurrency, AnOptedInIdleParkEndsAQuietSessionWithoutARebuild) {
  const duv_test::ScopedEnv park("DUVURAV_RC2A6_IDLE_PARK_SECONDS", "2");
  SupervisedSession s({});
  ASSERT_TRUE(s.started) << s.lines;
  auto monitor = start_monitor(s);
  // Sent once the monitor has its baseline, so that its first second is active.
  ASSERT_EQ(wait_for_lines(s.log, "RC2A6_PATCH1_IDLE_PARK_POLICY: enabled=true", 1, 2000ms).size(), 1u);
  rtp_test::produce_packets(s.stream, 20);
  ASSERT_TRUE(monitor->finishes_within(8000ms));
  EXPECT_TRUE(s.session_stop.load());
  EXPECT_FALSE(s.recovery_requested.load());
  EXPECT_EQ(graph_phase(s.authority), GraphPhase::Running);
  const auto park_line = s.log.lines_with("RC2A6_PATCH1_PROLONGED_IDLE_PARK:");
  ASSERT_EQ(park_line.size(), 1u);
  EXPECT_TRUE(contains(park_line[0], "media_state=idle_after_active idle_seconds=2 threshold_seconds=2")) << park_line[0];
  EXPECT_EQ(s.windows.load(), 3u);  // one active second, two idle ones
}

}  // namespace
