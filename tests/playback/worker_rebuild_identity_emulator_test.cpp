// What a rebuild may do and say, against whole worker runs on loopback. It
// plays only to the device it lost: another device that took the lost
// receiver's address is asked who it is and never paired with, the console
// saying so once per attempt; a SETUP retry of the Play's first session does
// the same. A Stop that cuts the rebuild's SETUP is no failed attempt: nothing
// is tried or said after it.
#include <gtest/gtest.h>

#include <optional>

#include "pipeline/level_meter.h"
#include "support/session_emulator_support.h"
#include "support/starvation_report.h"
#include "support/temp_dir_log_capture.h"
#include "supervised_session.h"
#include "support/worker_emulator_support.h"

namespace {

using namespace playback_test;
using namespace std::chrono_literals;

std::vector<std::string> device(const std::string& device_id, uint16_t port, std::vector<std::string> knobs = {}) {
  std::vector<std::string> argv = {"--info-json", "{\"deviceID\": \"" + device_id +
                                                      "\", \"model\": \"EmulatedReceiver1,1\", \"features\": "
                                                      "496155702036992, \"sourceVersion\": \"366.0\"}"};
  if (port != 0) argv.insert(argv.end(), {"--port", std::to_string(port)});
  argv.insert(argv.end(), knobs.begin(), knobs.end());
  return argv;
}

bool paired_set_up_or_played(const ReceiverEmulator& emulator) {
  for (const char* event : {"\"event\": \"pair_setup_m1\"", "\"event\": \"setup1\"", "\"event\": \"record\"",
                            "\"event\": \"rtp\""}) {
    if (!emulator.events({event}).empty()) return true;
  }
  return false;
}

// The typed receiver drops the session and goes; another device takes its
// address and port. Every attempt, the first included, asks GET /info, and
// none pairs with it; the lost device back at its address gets the audio.
TEST(PlaybackWorkerRebuildIdentityConcurrency, AnotherDeviceAtTheOldAddressIsNeverPairedWith) {
  const duv_test::TempDirLogCapture log;
  clear_window_console();
  const std::string lost_id = "AA:BB:CC:00:00:02";
  std::optional<ReceiverEmulator> lost(std::in_place, device(lost_id, 0, {"--drop-after-rtp", "100"}));
  ASSERT_NE(lost->port(), 0);
  const uint16_t port = lost->port();
  const std::string endpoint = emulator_address(*lost);
  write_play_settings(SourceKind::TestTone);
  WorkerRunner worker(endpoint, 1651);
  ASSERT_EQ(wait_for_events(*lost, {"\"event\": \"dropped_after_rtp\""}, 1, 40000ms).size(), 1u)
      << duv_test::host_load_text();
  lost.reset();
  const ReceiverEmulator other(device("AA:BB:CC:00:00:01", port));
  ASSERT_EQ(other.port(), port);
  const std::string another = "The receiver is not back yet: another device answers at " + endpoint + ".";
  ASSERT_GE(wait_for_lines(log, another, 3, 40000ms).size(), 3u) << duv_test::host_load_text();
  const bool rested = g_level_meter.rms_left.load() == -110.0f && !g_level_meter.has_signal.load();
  EXPECT_FALSE(paired_set_up_or_played(other));
  EXPECT_FALSE(worker.done());
  // The first connect of the rebuild asked for the lost device too.
  const auto checks = log.lines_with("RECEIVER_IDENTITY_CHECK: required_device_id=" + lost_id);
  ASSERT_FALSE(checks.empty());
  const auto first_attempt = log.lines_with("NET_RECOVERY_RECEIVER_UNREACHABLE: attempt=1 ");
  ASSERT_EQ(first_attempt.size(), 1u);
  std::cout << "[ measured ] the first attempt met: " << first_attempt[0].substr(0, first_attempt[0].find(" log_utc="))
            << "\n";

  // The console: the rebuild's frame at once, then one line per attempt that met the other device.
  const std::vector<std::string> between = window_console_between("Reconnecting to the receiver at " + endpoint, "-");
  const size_t failed = log.lines_with("NET_RECOVERY_RECEIVER_UNREACHABLE:").size();
  EXPECT_LE(between.size(), failed);
  for (const std::string& text : between) EXPECT_EQ(text, another);
  EXPECT_LT(log.steady_ns_of("Reconnecting to "), log.steady_ns_of("NET_RECOVERY_RECEIVER_UNREACHABLE: attempt=1 "))
      << "the console said it was reconnecting only after the first attempt failed";
  std::cout << "[ measured ] console lines while another device answers: " << between.size() << " over " << failed
            << " failed attempts\n";
  EXPECT_TRUE(rested) << "the meter moved while another device answered";
  request_stop(StopSource::UserButton, "test_user_stop");
  ASSERT_TRUE(worker.finish(15s));
  EXPECT_FALSE(paired_set_up_or_played(other));
  EXPECT_TRUE(log.lines_with("Playback failed:").empty());
  EXPECT_TRUE(log.lines_with("Reconnected to ").empty());
  EXPECT_EQ(control_session_leftovers(), "");
}

// The Play's first pairing names the device; its SETUP1 is refused, and
// while the SETUP retry waits another device takes the address and port. The
// retry asks it who it is and never pairs with it.
TEST(PlaybackWorkerRebuildIdentityConcurrency, ASetupRetryOfTheFirstSessionNeverPairsWithAnotherDevice) {
  const duv_test::ScopedEnv delay("DUVURAV_WIP016H3_COLD_START_RETRY_DELAY_MS", "5000");
  const duv_test::TempDirLogCapture log;
  std::optional<ReceiverEmulator> first(std::in_place, device("AA:BB:CC:00:00:02", 0, {"--status", "setup1=500"}));
  ASSERT_NE(first->port(), 0);
  const uint16_t port = first->port();
  write_play_settings(SourceKind::TestTone);
  WorkerRunner worker(emulator_address(*first), 1654);
  ASSERT_FALSE(wait_for_lines(log, "SETUP_RECORD_RETRY_BEGIN: attempt=2 ", 1, 40000ms).empty())
      << duv_test::host_load_text();
  first.reset();
  const ReceiverEmulator other(device("AA:BB:CC:00:00:01", port));
  ASSERT_EQ(other.port(), port);
  ASSERT_TRUE(worker.finish(60s)) << "the run did not end by itself";
  EXPECT_FALSE(paired_set_up_or_played(other));
  EXPECT_GE(log.lines_with("RECEIVER_IDENTITY_CHECK: required_device_id=AA:BB:CC:00:00:02 "
                           "answered_device_id=AA:BB:CC:00:00:01")
                .size(),
            1u);
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_EQ(control_session_leftovers(), "");
}

// The rebuild's first attempt pairs and its `kind` request (SETUP1, SETUP2 or
// RECORD) is answered 4 s late; the Stop comes 1 s into that wait. The run
// ends at once with nothing tried or said after the Stop, and no failed
// attempt counted.
void stop_in_a_late_rebuild_wait(const std::string& kind, uint32_t session_id) {
  const duv_test::TempDirLogCapture log;
  clear_window_console();
  ReceiverEmulator emulator({"--drop-after-rtp", "100", "--late", kind + "=4"});
  ASSERT_NE(emulator.port(), 0);
  write_play_settings(SourceKind::TestTone);
  WorkerRunner worker(emulator_address(emulator), session_id);
  ASSERT_EQ(wait_for_events(emulator, {"\"event\": \"" + kind + "\""}, 2, 60000ms).size(), 2u)
      << duv_test::host_load_text();
  std::this_thread::sleep_for(1s);
  const size_t connections = emulator.events({"\"event\": \"connected\""}).size();
  const int64_t stop_ns = monotonic_now_ns();
  request_stop(StopSource::UserButton, "test_user_stop");
  ASSERT_TRUE(worker.finish(15s));
  EXPECT_LT((monotonic_now_ns() - stop_ns) / 1'000'000, 2000) << duv_test::host_load_text();
  // Said as the rebuild began, before the stop; nothing after it.
  const auto reconnecting = log.lines_with("Reconnecting to ");
  ASSERT_EQ(reconnecting.size(), 1u);
  EXPECT_LT(log.steady_ns_of("Reconnecting to "), stop_ns);
  EXPECT_TRUE(log.lines_with("NET_RECOVERY_RECEIVER_UNREACHABLE:").empty()) << "the stop counted as a failed attempt";
  for (const char* said : {"Playback failed:", "Playback aborted", "Reconnected to ", "The receiver is not back"}) {
    EXPECT_TRUE(log.lines_with(said).empty()) << said;
  }
  EXPECT_EQ(log.lines_with("SETUP_RECORD_CUT_BY_STOP:").size(), 1u);
  EXPECT_EQ(emulator.events({"\"event\": \"connected\""}).size(), connections) << "an attempt after the stop";
  for (const std::string& text : window_console_texts()) {
    EXPECT_FALSE(text.starts_with("Reconnecting") && log.steady_ns_of("Reconnecting to ") > stop_ns) << text;
    EXPECT_FALSE(text.starts_with("Playback")) << text;
  }
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_EQ(control_session_leftovers(), "");
}

TEST(PlaybackWorkerRebuildIdentityConcurrency, AStopThatCutsTheRebuildsSetupIsNoFailedAttempt) {
  stop_in_a_late_rebuild_wait("setup1", 1652);
}

// The same in the rebuild's later waits.
class PlaybackWorkerRebuildLateStop : public testing::TestWithParam<const char*> {};

TEST_P(PlaybackWorkerRebuildLateStop, IsNoFailedAttemptAndSaysNothingAfter) {
  stop_in_a_late_rebuild_wait(GetParam(), 1655);
}

INSTANTIATE_TEST_SUITE_P(Waits, PlaybackWorkerRebuildLateStop, testing::Values("setup2", "record"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
