// The worker's ways out before audio, against the receiver emulator: connect
// and SETUP/RECORD retries at their intervals, the final gate that closes its
// control session locally without TEARDOWN, and a user stop in each pause.
#include <gtest/gtest.h>

#include "support/temp_dir_log_capture.h"
#include "support/udp_peer_fixture.h"
#include "support/worker_emulator_support.h"

using namespace std::chrono_literals;

namespace {

// Nothing of the control session is left running after the run.
void expect_control_session_closed() { EXPECT_EQ(playback_test::control_session_leftovers(), ""); }

void expect_flags_cleared() {
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_EQ(g_active_session_id.load(), 0u);
}

std::vector<std::string> connections_of(const std::vector<std::string>& events) {
  std::vector<std::string> conns;
  for (const std::string& e : events) conns.push_back(std::to_string(rtp_test::json_int(e, "conn")));
  return conns;
}

TEST(PlaybackWorkerConcurrency, ConnectAttemptsAreSpacedByTheRetryDelayAndEndBeforeSetup) {
  const duv_test::ScopedEnv attempts("DUVURAV_WIP016H3_COLD_START_CONNECT_ATTEMPTS", "3");
  const duv_test::ScopedEnv delay("DUVURAV_WIP016H3_COLD_START_RETRY_DELAY_MS", "400");
  const duv_test::TempDirLogCapture log;
  ReceiverEmulator emulator({"--fault", "m2_status_470"});  // every pairing is refused
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::TestTone);
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1611);
  ASSERT_TRUE(worker.finish(20s));
  EXPECT_EQ(emulator.events({"\"event\": \"connected\""}).size(), 3u);
  // Two pauses between three attempts, none after the last.
  EXPECT_GE(worker.run_time(), 800ms);
  EXPECT_LT(worker.run_time(), 10s);
  EXPECT_EQ(log.lines_with("op=fresh_tcp_hkp_connect_attempt_").size(), 3u);
  EXPECT_EQ(log.lines_with("WIP016H7_COLD_START_HKP_BOOTSTRAP_RETRY: attempt=").size(), 2u) << "none after the last";
  EXPECT_EQ(log.lines_with("Playback aborted before SETUP").size(), 1u);
  // A typed address is never looked up again.
  EXPECT_TRUE(log.lines_with("CONNECT_RETRY_REFRESH_BEGIN").empty());
  EXPECT_TRUE(emulator.events({"\"event\": \"setup1\""}).empty());
  expect_flags_cleared();
  expect_control_session_closed();
}

TEST(PlaybackWorkerConcurrency, SetupRecordRetriesOnFreshSessionsThenTheFinalGateClosesLocallyWithoutTeardown) {
  const duv_test::ScopedEnv attempts("DUVURAV_WIP016H3_COLD_START_SETUP_RECORD_ATTEMPTS", "2");
  const duv_test::ScopedEnv delay("DUVURAV_WIP016H3_COLD_START_RETRY_DELAY_MS", "300");
  const duv_test::TempDirLogCapture log;
  ReceiverEmulator emulator({"--refuse-type", "96"});  // SETUP2 of a realtime stream is refused
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::TestTone);
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1612);
  ASSERT_TRUE(worker.finish(30s));
  const auto setup2 = emulator.events({"\"event\": \"setup2\""});
  ASSERT_EQ(setup2.size(), 2u);
  const std::vector<std::string> conns = connections_of(setup2);
  EXPECT_NE(conns[0], conns[1]) << "each attempt needs a fresh connection and pairing";
  EXPECT_GE(worker.run_time(), 300ms);
  EXPECT_EQ(log.lines_with("Playback aborted before RTP: H7 final hard gate failed.").size(), 1u);
  EXPECT_TRUE(emulator.events({"\"event\": \"rtp\""}).empty());
  // The retry tore the first session down; the final gate sends no TEARDOWN
  // on the second but still closes its connection on our side.
  const auto teardowns = emulator.events({"\"event\": \"teardown\""});
  ASSERT_EQ(teardowns.size(), 1u);
  EXPECT_EQ(connections_of(teardowns)[0], conns[0]);
  EXPECT_EQ(emulator.wait_events({"\"event\": \"closed\"", "\"conn\": " + conns[1]}).size(), 1u);
  expect_flags_cleared();
  expect_control_session_closed();
}

struct StopCase {
  const char* name;
  std::vector<std::string> emulator_options;
  const char* env_name;
  const char* reached_event;  // the emulator event of the attempt that fails
};

TEST(PlaybackWorkerConcurrency, AUserStopInAnyPauseBeforeAudioEndsTheRunPromptly) {
  const std::vector<StopCase> cases = {
      {"connect retry pause", {"--fault", "m2_status_470"}, "DUVURAV_WIP016H3_COLD_START_CONNECT_ATTEMPTS",
       "\"event\": \"connected\""},
      {"SETUP/RECORD retry pause", {"--refuse-type", "96"}, "DUVURAV_WIP016H3_COLD_START_SETUP_RECORD_ATTEMPTS",
       "\"event\": \"setup2\""},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    const duv_test::ScopedEnv attempts(c.env_name, "3");
    const duv_test::ScopedEnv delay("DUVURAV_WIP016H3_COLD_START_RETRY_DELAY_MS", "5000");
    ReceiverEmulator emulator(c.emulator_options);
    ASSERT_NE(emulator.port(), 0);
    playback_test::write_play_settings(SourceKind::TestTone);
    playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1613);
    ASSERT_EQ(emulator.wait_events({c.reached_event}).size(), 1u);
    // The failed attempt's connection closed: nothing but the 5 s pause lies
    // between that and the next attempt.
    ASSERT_EQ(emulator.wait_events({"\"event\": \"closed\"", "\"conn\": 1"}).size(), 1u);
    const auto stop_at = std::chrono::steady_clock::now();
    request_stop(StopSource::UserButton, "test_user_stop");
    ASSERT_TRUE(worker.finish(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 4s);  // against 5 s pauses
    expect_flags_cleared();
    expect_control_session_closed();
  }
}

}  // namespace
