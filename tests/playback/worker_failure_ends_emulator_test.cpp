// How whole worker runs end when something goes wrong, against the receiver
// emulator: a session thread's fault ends the session as a fault.
#include <gtest/gtest.h>

#include <stdexcept>

#include "playback/log_capture.h"
#include "playback/session_thread_fault.h"
#include "session/session_emulator_support.h"
#include "supervised_session.h"
#include "worker_emulator_support.h"

namespace {

using namespace playback_test;
using namespace std::chrono_literals;

// The worker's own first /feedback is answered; the heartbeat's first one is
// read and never answered, on the first connection only.
const std::vector<std::string> kSilentAfterStart = {"--mute-after", "feedback=1"};

// The first logged line holding `tag`, empty when there is none.
std::string first_line(const LogCapture& log, const std::string& tag) {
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
  const LogCapture log;
  ReceiverEmulator emulator;
  WorkerRunner worker;
  std::vector<std::string> silent;  // the emulator's record of the unanswered /feedback
};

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
  const LogCapture& log = run.log;

  EXPECT_EQ(log.lines_with("LATE_FEEDBACK_SKIPPED: reason=session_fault").size(), 1u);
  EXPECT_TRUE(log.lines_with("LATE_FEEDBACK_SKIPPED: reason=stop_requested").empty());
  EXPECT_TRUE(log.lines_with("M6_SHUTDOWN_WARNING_DOWNGRADED").empty());
  const std::string health = first_line(log, "SESSION_HEALTH: ");
  EXPECT_TRUE(contains(health, " state=Faulted ")) << health;
  const std::string finished = first_line(log, "Playback worker finished.");
  EXPECT_TRUE(contains(finished, "stop_source=PlaybackWorkerFault")) << finished;
}

}  // namespace
