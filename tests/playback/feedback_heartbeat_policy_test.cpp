/*
 * Checks the decisions behind the feedback heartbeat as plain value-in, value-out calls, with no
 * session, thread or socket. The caller carries the state: the last interval goes back in to get
 * the next wait, and the failure streak goes in to get the escalation step. The step comes back as
 * a set of flags and burst numbers that the tests read but don't act on. The log lines are
 * compared as whole strings, so a changed field name, order or space fails here.
 */
#include "playback/health/feedback_heartbeat_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(FeedbackHeartbeatPolicy, Backoff) {
  // Waits after consecutive plain failures: 4000, 8000, 8000; a dead one keeps the wait.
  uint32_t interval = kFeedbackBaseIntervalMs;
  std::vector<uint32_t> waits;
  // The assignment inside push_back feeds each wait into the next call: doubling gives 4000, then
  // 8000, and the third call stays at that cap.
  for (int i = 0; i < 3; ++i) waits.push_back(interval = next_feedback_interval_ms(interval, false));
  EXPECT_EQ(waits, (std::vector<uint32_t>{4000, 8000, 8000}));
  EXPECT_EQ(next_feedback_interval_ms(2000, true), 2000u);
  // Zero would stay zero if doubled, so it has to yield the base wait instead.
  EXPECT_EQ(next_feedback_interval_ms(0, false), 2000u);
  // Twice 4000000000 doesn't fit in 32 bits; the result must still be the cap.
  EXPECT_EQ(next_feedback_interval_ms(4000000000u, false), 8000u);

  struct Slices {
    uint32_t interval, slices;
  };
  // Slices are 100 ms, rounded up, so 101 needs two. A zero interval still gets one slice.
  for (const Slices& s : {Slices{2000, 20}, Slices{0, 1}, Slices{100, 1}, Slices{101, 2}, Slices{8000, 80}}) {
    EXPECT_EQ(feedback_wait_slices(s.interval), s.slices) << s.interval;
  }
}

TEST(FeedbackHeartbeatPolicy, SuccessLinesForTheFirstThreeAndEveryFifteenth) {
  std::vector<uint64_t> logged;
  // Ends at 46, one past a multiple of 15, so a line logged just after 45 would show up.
  for (uint64_t attempt = 1; attempt <= 46; ++attempt) {
    if (is_logged_feedback_success(attempt)) logged.push_back(attempt);
  }
  EXPECT_EQ(logged, (std::vector<uint64_t>{1, 2, 3, 15, 30, 45}));
}

TEST(FeedbackHeartbeatPolicy, PlainFailuresEscalateByStreak) {
  struct Case {
    uint32_t streak;
    bool soft_fault;
    uint32_t packets, spacing;
    bool flush, rebuild;
  };
  // Streak 5 between 4 and 6 shows that a FLUSH comes on alternate failures. Streak 12 shows that
  // 7 is a threshold, not a single match, and that the rebuild replaces the FLUSH even on an even
  // streak.
  const Case cases[] = {
      {1, true, 0, 0, false, false},   {2, false, 3, 30, false, false}, {3, false, 3, 30, false, false},
      {4, false, 3, 30, true, false},  {5, false, 3, 30, false, false}, {6, false, 3, 30, true, false},
      {7, false, 3, 30, false, true},  {12, false, 3, 30, false, true},
  };
  for (const Case& c : cases) {
    const HeartbeatEscalation step = decide_heartbeat_escalation(c.streak, false);
    EXPECT_EQ(step.soft_fault_line, c.soft_fault) << c.streak;
    EXPECT_EQ(step.pt84_packets, c.packets) << c.streak;
    EXPECT_EQ(step.pt84_spacing_ms, c.spacing) << c.streak;
    EXPECT_EQ(step.soft_flush, c.flush) << c.streak;
    EXPECT_EQ(step.rebuild, c.rebuild) << c.streak;
  }
}

// A failure that left the control connection unusable (closed, reset, timed
// out ...) rebuilds at once, whatever the streak, with no burst or FLUSH before it.
TEST(FeedbackHeartbeatPolicy, ALostConnectionRebuildsAtItsFirstFailure) {
  // As plain failures these streaks would give the log line, a burst, and a burst with FLUSH, so
  // each must be overridden by the lost connection.
  for (uint32_t streak : {1u, 2u, 4u}) {
    const HeartbeatEscalation step = decide_heartbeat_escalation(streak, true);
    EXPECT_TRUE(step.rebuild) << streak;
    EXPECT_EQ(step.pt84_packets, 0u) << streak;
    EXPECT_FALSE(step.soft_flush) << streak;
    EXPECT_FALSE(step.soft_fault_line) << streak;
  }
  // Streak 0 means nothing has failed yet, so the lost flag alone must not rebuild.
  EXPECT_FALSE(decide_heartbeat_escalation(0, true).rebuild);
}

// Plain failures 1 to 7 with both FLUSHes failing, then plain 1 to 4 and a lost connection at the fifth.
TEST(FeedbackHeartbeatPolicy, FailureRunsReachTheirRebuild) {
  // Replays a run of failures and names each step's actions. The streak is never reset, which
  // stands for a refused FLUSH; an answered one would set it back to 0.
  auto run = [](const std::vector<bool>& lost_flags) {
    std::vector<std::string> acts;
    uint32_t streak = 0;
    for (bool lost : lost_flags) {
      const HeartbeatEscalation step = decide_heartbeat_escalation(++streak, lost);
      std::string act = step.soft_fault_line ? "log" : "";
      if (step.pt84_packets != 0) act += "pt84";
      if (step.soft_flush) act += "+flush";
      if (step.rebuild) act += "+rebuild";
      acts.push_back(act);
      if (step.rebuild) break;
    }
    return acts;
  };
  // Eight failures go in but seven entries come out, because the run stops at the rebuild.
  EXPECT_EQ(run({false, false, false, false, false, false, false, false}),
            (std::vector<std::string>{"log", "pt84", "pt84", "pt84+flush", "pt84", "pt84+flush", "pt84+rebuild"}));
  EXPECT_EQ(run({false, false, false, false, true}),
            (std::vector<std::string>{"log", "pt84", "pt84", "pt84+flush", "+rebuild"}));
}

TEST(FeedbackHeartbeatPolicy, Lines) {
  EXPECT_EQ(format_heartbeat_fail_line(9, 2, false, 8000, true, "status=500", "control_health: state=Degraded"),
            "zeVAdez FEEDBACK_HEARTBEAT_FAIL: attempt=9 streak=2 rtsp_dead=false backoff_ms=8000 "
            "control_rebuild_required=true soft_continue_before_threshold=true status=500 "
            "control_health: state=Degraded");
  // No interval or streak is passed: a success puts both back to their starting values, so the
  // formatter supplies them.
  EXPECT_EQ(format_heartbeat_ok_line(15, "status=200", "control_health: state=Healthy"),
            "zeVAdez FEEDBACK_HEARTBEAT_OK: attempt=15 interval_ms=2000 backoff_reset_ms=2000 net_fail_streak=0 "
            "status=200 control_health: state=Healthy");
  EXPECT_EQ(format_heartbeat_stale_session_line(12, 5, true, "graph_authority: phase=Rebuilding"),
            "zeVAdez NET_RECOVERY_STALE_SESSION_DETECTED: attempt=12 streak=5 rtsp_dead=true "
            "policy=wip016_graph_authority_dead5_nondead7 "
            "action=stop_current_stream_and_full_SETUP_RECORD_rebuild user_stop=false "
            "graph_authority: phase=Rebuilding");
  // Filled by position, so the order of the fields matters: the last three flags are recovery
  // requested, stop flag and session stop.
  HeartbeatTotals totals{20, 18, 2, 0, 2000, false, true, true};
  EXPECT_EQ(format_heartbeat_exit_line(totals, "stop_source=UserButton"),
            "zeVAdez FEEDBACK_HEARTBEAT_THREAD_EXIT: attempts=20 ok=18 fail=2 fail_streak=0 final_backoff_ms=2000 "
            "recovery_requested=false stop_flag=true session_stop=true stop_source=UserButton");
  EXPECT_EQ(format_heartbeat_stopped_line(7, "recv=0 wsa=0"),
            "zeVAdez FEEDBACK_HEARTBEAT_FAIL_AFTER_STOP: attempt=7 counted=false escalation=none recv=0 wsa=0");
  // Only the wait is passed, since this line belongs to the first plain failure and its streak is
  // always 1.
  EXPECT_EQ(format_heartbeat_soft_fault_line(4000),
            "zeVAdez WIP016_NET_RECOVERY_SOFT_FAULT: streak=1 action=log_only_keep_RTP_running_no_PT84_no_FLUSH "
            "graph_authority_conservative=true backoff_ms=4000");
}

}  // namespace
