// How whole worker runs end when something goes wrong, against the receiver
// emulator: a receiver that stops answering /feedback is rebuilt at the first
// time-out (its connection is gone; nothing more is tried on it); a Stop that
// cuts a /feedback in flight is the user's stop, never a dead receiver; and a
// session thread's fault ends the session as a fault.
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/temp_dir_log_capture.h"
#include "playback/health/session_thread_fault.h"
#include "support/session_emulator_support.h"
#include "support/starvation_report.h"
#include "supervised_session.h"
#include "support/worker_emulator_support.h"

namespace {

using namespace playback_test;
using namespace std::chrono_literals;

// The worker's own first /feedback is answered; the heartbeat's first one is
// read and never answered, on the first connection only.
const std::vector<std::string> kSilentAfterStart = {"--mute-after", "feedback=1"};

// The first logged line holding `tag`, empty when there is none.
std::string first_line(const duv_test::TempDirLogCapture& log, const std::string& tag) {
  const auto lines = log.lines_with(tag);
  return lines.empty() ? std::string() : lines.front();
}

// A tone session whose heartbeat /feedback is the request in flight, to a
// receiver that will not answer it.
struct FeedbackInFlight {
  explicit FeedbackInFlight(uint64_t session_id)
      : emulator(with_tone_settings(kSilentAfterStart)), worker(emulator_address(emulator), session_id) {
    silent = wait_for_events(emulator, {"\"event\": \"silent_instead_of_answer\""}, 1, 30000ms);
  }
  static std::vector<std::string> with_tone_settings(std::vector<std::string> knobs) {
    write_play_settings(SourceKind::TestTone);
    return knobs;
  }
  const duv_test::TempDirLogCapture log;
  ReceiverEmulator emulator;
  WorkerRunner worker;
  std::vector<std::string> silent;  // the emulator's record of the unanswered /feedback
};

TEST(PlaybackWorkerFailureEnd, AReceiverThatStopsAnsweringIsRebuiltAtTheFirstTimeOut) {
  const ShortRtspTimeout timeout;  // 2 s
  FeedbackInFlight run(1631);
  ASSERT_EQ(run.silent.size(), 1u);
  const std::vector<std::string>& silent = run.silent;
  const auto connected = wait_for_events(run.emulator, {"\"event\": \"connected\""}, 2, 30000ms);
  ASSERT_EQ(connected.size(), 2u) << "no rebuild";
  const int64_t silent_to_rebuild_ms =
      (json_number(connected[1], "arrival_ns") - json_number(silent[0], "arrival_ns")) / 1000000;
  std::cout << "[ measured ] receiver silent to the rebuild's connect (I/O time-out 2000 ms): "
            << silent_to_rebuild_ms << " ms\n";
  request_stop(StopSource::UserButton, "test_user_stop");
  ASSERT_TRUE(run.worker.finish(20000ms));
  const duv_test::TempDirLogCapture& log = run.log;

  // One failure, the time-out itself, and the rebuild right after it: no
  // request is tried on the connection the time-out left unusable.
  const std::string stale = first_line(log, "NET_RECOVERY_STALE_SESSION_DETECTED:");
  EXPECT_TRUE(contains(stale, "attempt=1 streak=1 rtsp_dead=true")) << stale;
  const std::string fail = first_line(log, "FEEDBACK_HEARTBEAT_FAIL:");
  EXPECT_TRUE(contains(fail, " rtsp_failure_kind=timed_out ")) << fail;
  EXPECT_EQ(count_with(log.lines_with("FEEDBACK_HEARTBEAT_FAIL:"), "RTSP request not sent"), 0u);
  // The old rule waited four more 2 s intervals after the time-out.
  EXPECT_LT(silent_to_rebuild_ms, 2000 + 4000) << duv_test::host_load_text();
}

// The user's Stop cuts the /feedback that waits on a silent receiver: that
// failure is the stop's own, so nothing escalates to a rebuild.
TEST(PlaybackWorkerFailureEnd, AStopThatCutsAFeedbackInFlightIsTheUsersStop) {
  FeedbackInFlight run(1632);
  ASSERT_EQ(run.silent.size(), 1u);
  request_stop(StopSource::UserButton, "test_user_stop");
  ASSERT_TRUE(run.worker.finish(20000ms));
  const duv_test::TempDirLogCapture& log = run.log;

  EXPECT_TRUE(log.lines_with("NET_RECOVERY_STALE_SESSION_DETECTED").empty());
  EXPECT_TRUE(log.lines_with("NET_RECOVERY_RESTART_ARMED").empty());
  const std::string summary = first_line(log, "FEEDBACK_HEARTBEAT_SUMMARY:");
  EXPECT_TRUE(contains(summary, "recovery_requested=false")) << summary;
  EXPECT_EQ(log.lines_with("LATE_FEEDBACK_SKIPPED: reason=stop_requested").size(), 1u);
  EXPECT_EQ(run.emulator.events({"\"event\": \"connected\""}).size(), 1u);
}

// A session thread that throws raises the stop as a fault: the session ends
// as one (its health Faulted), and the reports do not excuse a /feedback
// failure as if the user had stopped.
TEST(PlaybackWorkerFailureEnd, AThreadFaultEndsTheSessionAsAFault) {
  FeedbackInFlight run(1633);
  ASSERT_EQ(run.silent.size(), 1u);
  static constexpr SessionThreadFaultTexts kFault{"zeVAdez TEST_SESSION_THREAD_EXCEPTION: ", "test_thread_exception",
                                                  "zeVAdez TEST_SESSION_THREAD_UNKNOWN_EXCEPTION",
                                                  "test_thread_unknown_exception"};
  EXPECT_FALSE(run_session_thread_body([] { throw std::runtime_error("socket table gone"); }, kFault));
  ASSERT_TRUE(run.worker.finish(20000ms));
  const duv_test::TempDirLogCapture& log = run.log;

  EXPECT_EQ(log.lines_with("LATE_FEEDBACK_SKIPPED: reason=session_fault").size(), 1u);
  EXPECT_TRUE(log.lines_with("LATE_FEEDBACK_SKIPPED: reason=stop_requested").empty());
  EXPECT_TRUE(log.lines_with("M6_SHUTDOWN_WARNING_DOWNGRADED").empty());
  EXPECT_TRUE(log.lines_with("NET_RECOVERY_STALE_SESSION_DETECTED").empty());
  const std::string health = first_line(log, "SESSION_HEALTH: ");
  EXPECT_TRUE(contains(health, " state=Faulted ")) << health;
  const std::string finished = first_line(log, "Playback worker finished.");
  EXPECT_TRUE(contains(finished, "stop_source=PlaybackWorkerFault")) << finished;
}

}  // namespace
