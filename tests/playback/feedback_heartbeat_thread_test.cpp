// The feedback heartbeat on a real control session with the receiver
// emulator: steady /feedback every two seconds, the escalation when the
// receiver stops answering, drops the connection or answers with errors
// (time-sync bursts counted at the emulator's control port, the soft FLUSH as
// the emulator sees it, the rebuild flags), and a stop that ends the thread
// within one wait slice.
#include <gtest/gtest.h>

#include "playback/stop_request.h"
#include "session/session_serializer.h"
#include "supervised_session.h"
#include "support/starvation_report.h"

namespace {

using namespace playback_test;

// A session started with a short interval sends its first /feedback at once;
// the back-off after a plain failure still follows the rule under test.
constexpr uint32_t kShortStartIntervalMs = 100;

TEST(FeedbackHeartbeatConcurrency, SteadySuccessEveryTwoSecondsAndAStopEndsTheWaitWithinASlice) {
  SupervisedSession s({});
  ASSERT_TRUE(s.started) << s.lines;
  auto heartbeat = start_heartbeat(s);
  const auto feedback = wait_for_events(s.emulator, {"\"event\": \"feedback\""}, 2, 8000ms);
  ASSERT_EQ(feedback.size(), 2u);
  EXPECT_TRUE(arrived_apart(feedback[0], feedback[1], 1950, 2600));
  ASSERT_EQ(wait_for_lines(s.log, "FEEDBACK_HEARTBEAT_OK: attempt=2 ", 1, 2000ms).size(), 1u);

  s.heartbeat_stop.store(true);
  EXPECT_TRUE(heartbeat->finishes_within(kStopEndsAWaitWithin)) << duv_test::host_load_text();
  EXPECT_EQ(s.requests("feedback").size(), 2u);
  EXPECT_EQ(s.attempts.load(), 2u);
  EXPECT_EQ(s.ok_count.load(), 2u);
  EXPECT_EQ(s.fail_count.load(), 0u);
  EXPECT_TRUE(s.rtsp.feedback_ok);
  const auto exit = s.log.lines_with("FEEDBACK_HEARTBEAT_THREAD_EXIT:");
  ASSERT_EQ(exit.size(), 1u);
  EXPECT_TRUE(contains(exit[0], "attempts=2 ok=2 fail=0 fail_streak=0 final_backoff_ms=2000 "
                                "recovery_requested=false"))
      << exit[0];
  EXPECT_TRUE(s.log.lines_with("FEEDBACK_HEARTBEAT_FAIL").empty());
  EXPECT_FALSE(s.session_stop.load());
}

// A receiver that closes or resets the control connection, or stops
// answering until the request times out, leaves the connection unusable: the
// first failed /feedback rebuilds (RTSP machine TearingDown, graph authority
// Rebuilding, both flags up), with no burst or FLUSH before it and no further
// request on the dead connection.
struct GoneReceiverCase {
  const char* name;
  std::vector<std::string> knobs;
  const char* kind;
};
void PrintTo(const GoneReceiverCase& c, std::ostream* out) { *out << c.name; }

class FeedbackHeartbeatLostConnectionConcurrency : public testing::TestWithParam<GoneReceiverCase> {};

TEST_P(FeedbackHeartbeatLostConnectionConcurrency, TheFirstFailureRebuilds) {
  const ShortRtspTimeout timeout;
  SupervisedSession s(GetParam().knobs);
  ASSERT_TRUE(s.started) << s.lines;
  auto heartbeat = start_heartbeat(s);
  // One base interval to the first /feedback, at most one I/O time-out for
  // its failure, then the rebuild at once.
  ASSERT_TRUE(heartbeat->finishes_within(8000ms))
      << s.log.lines_with("FEEDBACK_HEARTBEAT_FAIL:").size() << "; " << duv_test::host_load_text();
  EXPECT_TRUE(s.recovery_requested.load());
  EXPECT_TRUE(s.session_stop.load());
  EXPECT_EQ(s.rtsp.state, RtspSessionState::TearingDown);
  EXPECT_EQ(graph_phase(s.authority), GraphPhase::Rebuilding);
  EXPECT_EQ(current_phase_name(g_state.control_session), "Recovering");
  const auto fails = s.log.lines_with("FEEDBACK_HEARTBEAT_FAIL:");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_TRUE(contains(fails[0], "streak=1 rtsp_dead=true ")) << fails[0];
  EXPECT_TRUE(contains(fails[0], std::string(" rtsp_failure_kind=") + GetParam().kind + " ")) << fails[0];
  const auto stale = s.log.lines_with("NET_RECOVERY_STALE_SESSION_DETECTED:");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_TRUE(contains(stale[0], "streak=1 rtsp_dead=true")) << stale[0];
  EXPECT_TRUE(s.log.lines_with("NET_RECOVERY_PT84_RESYNC_BURST").empty());
  EXPECT_TRUE(s.log.lines_with("WIP016_NET_RECOVERY_SOFT_FAULT").empty());
  EXPECT_EQ(s.requests("feedback").size(), 1u);
  EXPECT_EQ(s.attempts.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Receivers, FeedbackHeartbeatLostConnectionConcurrency,
                         testing::Values(GoneReceiverCase{"ClosesTheConnection", {"--close", "feedback"}, "closed"},
                                         GoneReceiverCase{"ResetsTheConnection", {"--reset", "feedback"}, "reset"},
                                         GoneReceiverCase{"StopsAnswering", {"--silent", "feedback"}, "timed_out"}),
                         [](const testing::TestParamInfo<GoneReceiverCase>& info) { return info.param.name; });

// A stop raised while a /feedback waits on a silent receiver cuts that wait,
// as the worker's stop does: the failure is the stop's own doing, so it is
// neither counted nor escalated, and the serializer is not sent to recovery.
TEST(FeedbackHeartbeatConcurrency, AFailureAfterAStopEscalatesNothing) {
  SupervisedSession s({"--silent", "feedback"});
  ASSERT_TRUE(s.started) << s.lines;
  auto heartbeat = start_heartbeat(s);
  ASSERT_EQ(wait_for_events(s.emulator, {"\"event\": \"silent_instead_of_answer\""}, 1, 6000ms).size(), 1u);
  request_stop(StopSource::UserButton, "test_user_stop");
  EXPECT_TRUE(heartbeat->finishes_within(2000ms)) << duv_test::host_load_text();
  EXPECT_EQ(g_state.control_session.waits.requests_cut_after_grace(), 1u);
  g_state.control_session.waits.lower();
  g_state.stop.store(false);
  EXPECT_FALSE(s.recovery_requested.load());
  EXPECT_FALSE(s.session_stop.load());
  EXPECT_TRUE(s.log.lines_with("NET_RECOVERY_STALE_SESSION_DETECTED").empty());
  EXPECT_TRUE(s.log.lines_with("FEEDBACK_HEARTBEAT_FAIL:").empty());
  EXPECT_EQ(s.log.lines_with("FEEDBACK_HEARTBEAT_FAIL_AFTER_STOP: attempt=1 counted=false").size(), 1u);
  EXPECT_EQ(s.fail_count.load(), 0u);
  EXPECT_NE(current_phase_name(g_state.control_session), "Recovering");
  const auto exit = s.log.lines_with("FEEDBACK_HEARTBEAT_THREAD_EXIT:");
  ASSERT_EQ(exit.size(), 1u);
  EXPECT_TRUE(contains(exit[0], "recovery_requested=false stop_flag=true")) << exit[0];
}

// A receiver that drops the connection between two requests is noticed in
// the wait, not at the next /feedback two seconds on: that request goes at
// once, fails and rebuilds.
TEST(FeedbackHeartbeatConcurrency, AConnectionDroppedBetweenRequestsIsRebuiltWithinAFewSlices) {
  SupervisedSession s({"--drop-after-rtp", "3"});
  ASSERT_TRUE(s.started) << s.lines;
  auto heartbeat = start_heartbeat(s);
  ASSERT_EQ(wait_for_lines(s.log, "FEEDBACK_HEARTBEAT_OK: attempt=1 ", 1, 4000ms).size(), 1u);
  rtp_test::produce_packets(s.stream, 3);
  ASSERT_EQ(wait_for_events(s.emulator, {"\"event\": \"dropped_after_rtp\""}, 1, 3000ms).size(), 1u);
  // The next /feedback was due almost two seconds on.
  EXPECT_TRUE(heartbeat->finishes_within(1000ms)) << duv_test::host_load_text();
  EXPECT_TRUE(s.recovery_requested.load());
  const auto stale = s.log.lines_with("NET_RECOVERY_STALE_SESSION_DETECTED:");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_TRUE(contains(stale[0], "streak=1 rtsp_dead=true")) << stale[0];
}

// A receiver that answers /feedback with errors: plain failures, the interval
// backs off 2000, 4000, 8000, bursts of 3 from the second failure, and at the
// fourth the soft FLUSH re-anchor with the position the stream resumes from.
struct ErrorAnswerCase {
  const char* name;
  std::vector<std::string> knobs;
  bool flush_ok;
};
void PrintTo(const ErrorAnswerCase& c, std::ostream* out) { *out << c.name; }


class FeedbackHeartbeatErrorAnswersConcurrency : public testing::TestWithParam<ErrorAnswerCase> {};

TEST_P(FeedbackHeartbeatErrorAnswersConcurrency, PlainFailuresBackOffBurstAndSoftFlushAtTheFourth) {
  const ErrorAnswerCase& c = GetParam();
  SupervisedSession s(c.knobs);
  ASSERT_TRUE(s.started) << s.lines;
  constexpr uint64_t kSent = 10;
  rtp_test::produce_packets(s.stream, kSent);
  ASSERT_EQ(wait_for_events(s.emulator, {"\"event\": \"rtp\""}, kSent, 3000ms).size(), kSent);
  s.interval_ms = kShortStartIntervalMs;
  auto heartbeat = start_heartbeat(s);

  ASSERT_EQ(wait_for_lines(s.log, "FEEDBACK_HEARTBEAT_FAIL: attempt=4 ", 1, 20000ms).size(), 1u);
  const auto fails = wait_for_lines(s.log, "FEEDBACK_HEARTBEAT_FAIL:", 4, 1000ms);
  const char* backoffs[] = {"backoff_ms=2000", "backoff_ms=4000", "backoff_ms=8000", "backoff_ms=8000"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(contains(fails[i], "streak=" + std::to_string(i + 1) + " rtsp_dead=false " + backoffs[i]))
        << fails[i];
  }
  const auto soft_fault = s.log.lines_with("WIP016_NET_RECOVERY_SOFT_FAULT:");
  ASSERT_EQ(soft_fault.size(), 1u);
  EXPECT_TRUE(contains(soft_fault[0], "backoff_ms=2000"));
  const auto feedback = s.requests("feedback");
  ASSERT_GE(feedback.size(), 4u);
  for (size_t i = 1; i < 4; ++i) {
    // 2000, 4000, 8000 ms
    EXPECT_TRUE(arrived_apart(feedback[i - 1], feedback[i], 1000 * (1 << i) - 50, 1000 * (1 << i) + 700)) << i;
  }

  // The FLUSH, after the fourth failure's burst, names the packet after the last one sent.
  const auto flush = wait_for_events(s.emulator, {"\"event\": \"flush\""}, 1, 2000ms);
  ASSERT_EQ(flush.size(), 1u);
  EXPECT_EQ(s.log.lines_with("NET_RECOVERY_PT84_RESYNC_BURST: requested=3 ok=3").size(), 3u);
  const uint16_t seq = static_cast<uint16_t>(s.result.first_rtp_seq + kSent);
  const uint32_t rtptime = s.result.first_rtp_timestamp + 352 * kSent;
  EXPECT_EQ(json_text_field(flush[0], "rtp_info"),
            "seq=" + std::to_string(seq) + ";rtptime=" + std::to_string(rtptime));
  ASSERT_EQ(wait_for_lines(s.log, "GRAPH_AUTHORITY_SOFT_REANCHOR_BEGIN", 1, 1000ms).size(), 1u);
  ASSERT_EQ(wait_for_lines(s.log, "RTSP_SOFT_FLUSH_REANCHOR: ok=", 1, 1000ms).size(), 1u);

  if (c.flush_ok) {
    ASSERT_EQ(wait_for_lines(s.log, "WIP016_NET_RECOVERY_SOFT_FLUSH_REANCHOR_OK: streak=4 ", 1, 1000ms).size(), 1u);
    EXPECT_EQ(s.fail_streak.load(), 0u);
    EXPECT_TRUE(s.rtsp.flush_ok);
    {
      std::lock_guard<std::mutex> lock(s.authority.mutex);
      EXPECT_EQ(s.authority.phase, GraphPhase::Running);
      EXPECT_EQ(s.authority.anchor_seq, seq);
      EXPECT_EQ(s.authority.anchor_rtptime, rtptime);
    }
    // The stream resumes at that position with the marker; the next failure,
    // after the base interval, counts from 1 again and doubles it.
    rtp_test::produce_packets(s.stream, 1);
    const auto rtp = wait_for_events(s.emulator, {"\"event\": \"rtp\""}, kSent + 1, 3000ms);
    ASSERT_EQ(rtp.size(), kSent + 1);
    EXPECT_EQ(json_number(rtp.back(), "seq"), seq);
    EXPECT_TRUE(contains(rtp.back(), "\"marker\": true"));
    const auto next = wait_for_lines(s.log, "FEEDBACK_HEARTBEAT_FAIL: attempt=5 ", 1, 4000ms);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_TRUE(contains(next[0], "streak=1 rtsp_dead=false backoff_ms=4000")) << next[0];
    const auto feedback_after = s.requests("feedback");
    ASSERT_EQ(feedback_after.size(), 5u);
    EXPECT_TRUE(arrived_apart(flush[0], feedback_after[4], 1950, 2600));
  } else {
    // A refused FLUSH leaves the streak counting towards the rebuild at 7;
    // the stream resumes without the marker and the authority goes back to priming.
    EXPECT_TRUE(s.log.lines_with("SOFT_FLUSH_REANCHOR_OK").empty());
    EXPECT_EQ(s.fail_streak.load(), 4u);
    EXPECT_EQ(graph_phase(s.authority), GraphPhase::Priming);
    EXPECT_FALSE(s.session_stop.load());
    rtp_test::produce_packets(s.stream, 1);
    const auto rtp = wait_for_events(s.emulator, {"\"event\": \"rtp\""}, kSent + 1, 3000ms);
    ASSERT_EQ(rtp.size(), kSent + 1);
    EXPECT_TRUE(contains(rtp.back(), "\"marker\": false"));
  }
  s.heartbeat_stop.store(true);
  EXPECT_TRUE(heartbeat->finishes_within(kStopEndsAWaitWithin)) << duv_test::host_load_text();
}

INSTANTIATE_TEST_SUITE_P(
    Flush, FeedbackHeartbeatErrorAnswersConcurrency,
    testing::Values(ErrorAnswerCase{"Answered", {"--status", "feedback=500"}, true},
                    ErrorAnswerCase{"Refused", {"--status", "feedback=500", "--status", "flush=454"}, false}),
    [](const testing::TestParamInfo<ErrorAnswerCase>& info) { return info.param.name; });

// A session that is no longer playing: the gate refuses, nothing is sent, and
// the refusal counts as a plain failure.
TEST(FeedbackHeartbeatConcurrency, AGateRefusalIsAPlainFailureAndSendsNothing) {
  SupervisedSession s({});
  ASSERT_TRUE(s.started) << s.lines;
  std::string lines;
  set_tearing_down(s.rtsp, lines, "test_session_no_longer_playing");
  s.interval_ms = kShortStartIntervalMs;
  auto heartbeat = start_heartbeat(s);
  const auto fail = wait_for_lines(s.log, "FEEDBACK_HEARTBEAT_FAIL: attempt=1 ", 1, 3000ms);
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_TRUE(contains(fail[0], "streak=1 rtsp_dead=false backoff_ms=2000")) << fail[0];
  EXPECT_TRUE(contains(fail[0], "op=feedback expected=Playing_or_Paused_with_RECORD actual=TearingDown")) << fail[0];
  ASSERT_EQ(wait_for_lines(s.log, "WIP016_NET_RECOVERY_SOFT_FAULT:", 1, 1000ms).size(), 1u);
  s.heartbeat_stop.store(true);
  EXPECT_TRUE(heartbeat->finishes_within(kStopEndsAWaitWithin)) << duv_test::host_load_text();
  EXPECT_TRUE(s.requests("feedback").empty());
}

}  // namespace
