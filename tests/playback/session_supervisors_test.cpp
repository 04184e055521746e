// Both supervisors on one troubled session, as the worker runs them: whichever
// requests the rebuild first sets the flags, and the other leaves its loop at
// its next look at session_stop, on its own.
#include <gtest/gtest.h>

#include "supervised_session.h"
#include "support/starvation_report.h"

namespace {

using namespace playback_test;

// Where a logged line says it was written, on the steady clock.
int64_t logged_steady_ns(const std::string& line) {
  const size_t at = line.find(" log_steady_ns=");
  return at == std::string::npos ? 0 : std::stoll(line.substr(at + 15));
}

// The receiver answers every /feedback with an error and keeps asking for
// long-gone packets: the governor's rebuild at its sixth second comes long
// before the heartbeat's seventh plain failure (its waits back off 2, 4, 8 s),
// and the heartbeat ends at its next look at session_stop.
TEST(SessionSupervisorsConcurrency, TheGovernorsRebuildWinsAndTheHeartbeatEndsOnItsOwn) {
  SupervisedSession s({"--status", "feedback=500", "--ask-evicted", "30"});
  ASSERT_TRUE(s.started) << s.lines;
  auto heartbeat = start_heartbeat(s);
  auto monitor = start_monitor(s);
  ASSERT_TRUE(monitor->finishes_within(12000ms));
  EXPECT_TRUE(heartbeat->finishes_within(4000ms)) << duv_test::host_load_text();
  EXPECT_FALSE(s.heartbeat_stop.load());
  EXPECT_FALSE(s.monitor_stop.load());
  EXPECT_TRUE(s.recovery_requested.load());
  EXPECT_TRUE(s.session_stop.load());
  EXPECT_EQ(graph_phase(s.authority), GraphPhase::Rebuilding);
  EXPECT_EQ(s.log.lines_with("WIP016_NET_RECOVERY_RECEIVER_UNRECOVERABLE_RTX:").size(), 1u);
  EXPECT_TRUE(s.log.lines_with("NET_RECOVERY_STALE_SESSION_DETECTED").empty());
  EXPECT_LT(s.fail_streak.load(), 4u);
  EXPECT_EQ(s.log.lines_with("FEEDBACK_HEARTBEAT_THREAD_EXIT:").size(), 1u);
  EXPECT_EQ(s.log.lines_with("MASTER_CLOCK_GRAPH_HEALTH_THREAD_EXIT:").size(), 1u);
}

// The heartbeat rebuilds first (a silent receiver, no retransmission trouble):
// the monitor still finishes the tick it was waiting for, reports the second
// as recovering, and ends.
TEST(SessionSupervisorsConcurrency, TheHeartbeatsRebuildWinsAndTheMonitorEndsAfterItsTick) {
  SupervisedSession s({"--silent", "feedback"});
  ASSERT_TRUE(s.started) << s.lines;
  s.interval_ms = 100;
  auto heartbeat = start_heartbeat(s);
  auto monitor = start_monitor(s);
  ASSERT_TRUE(heartbeat->finishes_within(15000ms));
  ASSERT_TRUE(monitor->finishes_within(1500ms)) << duv_test::host_load_text();
  EXPECT_TRUE(s.recovery_requested.load());
  EXPECT_EQ(s.rtsp.state, RtspSessionState::TearingDown);
  EXPECT_EQ(graph_phase(s.authority), GraphPhase::Rebuilding);
  EXPECT_EQ(s.log.lines_with("NET_RECOVERY_STALE_SESSION_DETECTED:").size(), 1u);
  EXPECT_TRUE(s.log.lines_with("RECEIVER_UNRECOVERABLE_RTX").empty());
  const auto seconds = s.log.lines_with("MASTER_CLOCK_GRAPH_HEALTH_1S:");
  ASSERT_FALSE(seconds.empty());
  // A tick that a host stall held past its time runs beside the heartbeat's
  // rebuild when the host thaws, and may report its second just before it.
  const int64_t last_tick_ns = logged_steady_ns(seconds.back());
  const int64_t due_from_ns = last_tick_ns - 100'000'000;  // a wait slice
  EXPECT_TRUE(contains(seconds.back(), "network_state=recovering") ||
              duv_test::longest_host_stall_ns(due_from_ns, last_tick_ns) > 0)
      << seconds.back() << "; " << duv_test::host_stalls_text(due_from_ns, last_tick_ns);
  EXPECT_EQ(s.windows.load(), seconds.size());
}

}  // namespace
