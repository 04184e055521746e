// A user's stop against a receiver that stopped answering, wherever the worker
// is: in the GET /info of a receiver that accepts TCP and says nothing, in a
// SETUP2 the receiver answers slowly, while streaming with a /feedback in
// flight that will never be answered, between two heartbeats of a receiver
// that went silent, against one that never answers TEARDOWN, and in a buffered
// session. Each blocking wait is cut by the stop, so the worker ends (Play is
// ready again) within a bound far below the I/O time-out, and nothing the stop
// made pointless (RECORD, TEARDOWN on a spoilt connection) is sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "support/scripted_peer.h"
#include "support/temp_dir_log_capture.h"
#include "supervised_session.h"
#include "support/starvation_report.h"
#include "support/worker_emulator_support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Times the worker's end after a Stop as the Stop button raises it; the stop
// waits on the worker and on this thread, which sees the end by polling.
duv_test::ThreadFigures stop_and_time(playback_test::WorkerRunner& worker) {
  duv_test::ThreadTimer timer({worker.thread_id(), duv_test::this_thread_id()});
  timer.start();
  request_stop(StopSource::UserButton, "test_user_stop");
  EXPECT_TRUE(worker.finish(40s)) << "the worker outlived the watchdog";
  return timer.end();
}

// What the worker's own way out may spend on a core after the stop (its
// TEARDOWN, its joins), with room for the sanitizers.
constexpr auto kStopCpu = 250ms;

// Generous beside the 1 s goal: a host starved enough to miss it still ends
// more than ten times sooner than the 16 s I/O time-out the stop used to wait.
constexpr auto kStopBound = 1500ms;

TEST(PlaybackWorkerStop, AStopInTheFirstRequestToAMuteReceiverEndsTheRunAtOnce) {
  const duv_test::TempDirLogCapture log;
  ScriptedPeer receiver("", "");  // accepts the connection and never answers
  playback_test::write_play_settings(SourceKind::TestTone);
  playback_test::WorkerRunner worker("127.0.0.1:" + std::to_string(receiver.port()), 1621);
  ASSERT_TRUE(receiver.wait_for_request(10s));
  const auto took = stop_and_time(worker);
  EXPECT_TRUE(duv_test::stopped_within(took, kStopBound, kStopCpu));
  std::cout << "[ measured ] stop during GET /info to worker end: " << duv_test::figures_text(took) << "\n";
  EXPECT_EQ(log.lines_with("op=fresh_tcp_hkp_connect_attempt_").size(), 1u) << "no attempt starts after the stop";
  EXPECT_TRUE(log.lines_with("WIP016H7_COLD_START_HKP_BOOTSTRAP_RETRY: attempt=").empty()) << "no retry follows it";
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_EQ(playback_test::control_session_leftovers(), "");
}

TEST(PlaybackWorkerStop, AStopDuringASlowSetup2SendsNoRecordAndReportsNoFailure) {
  const duv_test::TempDirLogCapture log;
  ReceiverEmulator emulator({"--late", "setup2=8"});
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::TestTone);
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1622);
  ASSERT_EQ(emulator.wait_events({"\"event\": \"setup2\""}).size(), 1u);
  const auto took = stop_and_time(worker);
  EXPECT_TRUE(duv_test::stopped_within(took, kStopBound, kStopCpu));
  std::cout << "[ measured ] stop during SETUP2 to worker end: " << duv_test::figures_text(took) << "\n";
  EXPECT_TRUE(emulator.events({"\"method\": \"RECORD\""}).empty());
  EXPECT_TRUE(emulator.events({"\"event\": \"protocol_violation\""}).empty());
  // The stop cut the set-up: no gate failed, nothing is retried.
  EXPECT_TRUE(log.lines_with("Playback aborted").empty());
  EXPECT_TRUE(log.lines_with("Playback failed").empty());
  EXPECT_TRUE(log.lines_with("SETUP_RECORD_RETRY_BEGIN").empty());
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_EQ(playback_test::control_session_leftovers(), "");
}

// The receiver stops answering mid-stream: the heartbeat's /feedback waits
// for its answer (16 s by default) holding the control session. The stop gives
// it a short grace, cuts its wait and closes the session locally.
TEST(PlaybackWorkerStop, AStopWhileAFeedbackWaitsOnASilentReceiverIsReadyWithinTwoSeconds) {
  const duv_test::TempDirLogCapture log;
  ReceiverEmulator emulator({"--mute-after", "feedback=1"});
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::TestTone);
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1623);
  // The worker's own first /feedback is answered; the heartbeat's next one is
  // the request in flight.
  const auto silent = playback_test::wait_for_events(emulator, {"\"event\": \"silent_instead_of_answer\""}, 1, 20000ms);
  ASSERT_EQ(silent.size(), 1u);
  const auto took = stop_and_time(worker);
  EXPECT_TRUE(duv_test::stopped_within(took, 2000ms, kStopCpu));
  std::cout << "[ measured ] stop with a /feedback in flight to a silent receiver, to Play ready: "
            << duv_test::figures_text(took) << "\n";
  EXPECT_EQ(log.lines_with("STOP_CONTROL_WAIT_CUT: grace_ms=300 waits_cut=1").size(), 1u);
  EXPECT_EQ(log.lines_with("TEARDOWN skipped: RTSP TCP control socket already dead; unusable_after_failed_request:")
                .size(),
            1u);
  EXPECT_TRUE(emulator.events({"\"method\": \"TEARDOWN\""}).empty());
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_EQ(playback_test::control_session_leftovers(), "");
}

// A stop that lands when the worker waits on no request of its own: what it
// sends on its way out (TEARDOWN) is a courtesy with a short bound, cut like
// any other wait, and a buffered session's request in flight is cut wherever
// the worker is (its source function returned at the session's start).
struct SilentReceiverCase {
  const char* name;
  std::vector<std::string> emulator_args;
  int32_t stream_type;
  std::vector<std::string> stop_after;  // the emulator's event that sets the moment of the stop
  size_t stop_after_count;
  bool teardown_sent;
};

void PrintTo(const SilentReceiverCase& c, std::ostream* out) { *out << c.name; }

class PlaybackWorkerStopOnSilence : public ::testing::TestWithParam<SilentReceiverCase> {};

TEST_P(PlaybackWorkerStopOnSilence, TheWorkerEndsWithinTwoSecondsOfTheStop) {
  const SilentReceiverCase& c = GetParam();
  const duv_test::ScopedTempCwd dir;
  const duv_test::TempDirLogCapture log;
  if (c.stream_type == 103) {
    const std::filesystem::path file = dir.path() / "long.wav";
    ASSERT_EQ(duv_test::run_child({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=44100:duration=40", "-ac", "2", "-c:a",
                                   "pcm_s16le", file.string()},
                                  60s)
                  .exit_code,
              0);
    playback_test::write_play_settings(SourceKind::AudioFile, file.string(), false, 103);
  } else {
    playback_test::write_play_settings(SourceKind::TestTone);
  }
  ReceiverEmulator emulator(c.emulator_args);
  ASSERT_NE(emulator.port(), 0);
  duv_test::ThreadFigures took;
  {
    playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1627);
    ASSERT_GE(playback_test::wait_for_events(emulator, c.stop_after, c.stop_after_count, 60000ms).size(),
              c.stop_after_count)
        << duv_test::host_load_text();
    took = stop_and_time(worker);
  }
  playback_test::write_play_settings(SourceKind::TestTone);
  EXPECT_TRUE(duv_test::stopped_within(took, 2000ms, kStopCpu)) << c.name;
  std::cout << "[ measured ] " << c.name << ", stop to worker end: " << duv_test::figures_text(took) << "\n";
  // A TEARDOWN left unanswered may still be on its way into the emulator's log.
  const std::vector<std::string> teardowns = c.teardown_sent ? emulator.wait_events({"\"method\": \"TEARDOWN\""})
                                                             : emulator.events({"\"method\": \"TEARDOWN\""});
  EXPECT_EQ(!teardowns.empty(), c.teardown_sent);
  EXPECT_EQ(emulator.events({"\"event\": \"setup2\""}).size(), 1u) << "the stop escalated to a rebuild";
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_EQ(playback_test::control_session_leftovers(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, PlaybackWorkerStopOnSilence,
    ::testing::Values(
        // Answers SETUP, RECORD and two /feedback, then nothing at all; the
        // stop comes right after the second answer, before the next heartbeat.
        SilentReceiverCase{"silent between heartbeats",
                           {"--mute-all-after", "feedback=2"},
                           96,
                           {"\"event\": \"request\"", "/feedback"},
                           2,
                           true},
        SilentReceiverCase{"TEARDOWN never answered", {"--silent", "teardown"}, 96, {"\"event\": \"rtp\""}, 50, true},
        SilentReceiverCase{"buffered, /feedback in flight",
                           {"--mute-after", "feedback=1"},
                           103,
                           {"\"event\": \"silent_instead_of_answer\""},
                           1,
                           false}),
    [](const ::testing::TestParamInfo<SilentReceiverCase>& info) {
      std::string name;
      for (const char* p = info.param.name; *p != 0; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      }
      return name;
    });

}  // namespace
