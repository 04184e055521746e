// Recovery of whole worker runs, driven by the session supervisors against
// the receiver emulator: a receiver that stops answering /feedback or drops
// the control connection is rebuilt by the heartbeat, on a new connection,
// with the Monitoring profile stepped up; a receiver that keeps asking for
// long-gone packets (and refuses the soft FLUSH) sees the governor's time-sync
// burst, FLUSH and rebuild in every session, until the fourth ends the run
// as exhausted; drops spaced past the healthy period never use the budget up,
// and drops in a row end the run with a line that says so.
#include <gtest/gtest.h>

#include <optional>

#include "support/temp_dir_log_capture.h"
#include "playback/worker/tone_result_sink.h"
#include "support/session_emulator_support.h"
#include "supervised_session.h"
#include "support/worker_emulator_support.h"

namespace {

using namespace playback_test;

std::string profile_key(int32_t profile) { return std::string("profile=\"") + latency_profile_name(profile) + "\""; }

struct HeartbeatRecoveryCase {
  const char* name;
  std::vector<std::string> knobs;
  const char* stale_streak;  // the failure that rebuilt: the first, which left the connection unusable
};
void PrintTo(const HeartbeatRecoveryCase& c, std::ostream* out) { *out << c.name; }

class PlaybackWorkerHeartbeatRecoveryConcurrency : public testing::TestWithParam<HeartbeatRecoveryCase> {};

std::atomic<int> g_tone_reports{0};
void count_tone_report(const std::string&) { g_tone_reports.fetch_add(1); }

TEST_P(PlaybackWorkerHeartbeatRecoveryConcurrency, TheHeartbeatsRebuildReconnectsWithTheProfileSteppedUp) {
  const ShortRtspTimeout timeout;
  const duv_test::TempDirLogCapture log;
  g_tone_reports.store(0);
  set_tone_result_sink(&count_tone_report);
  ReceiverEmulator emulator(GetParam().knobs);
  ASSERT_NE(emulator.port(), 0);
  write_play_settings(SourceKind::TestTone);
  WorkerRunner worker(emulator_address(emulator), 1611);
  const auto setup2 = wait_for_events(emulator, {"\"event\": \"setup2\""}, 2, 40000ms);
  ASSERT_EQ(setup2.size(), 2u) << "no second session";
  ASSERT_EQ(wait_for_events(emulator, {"\"event\": \"record\"", "\"conn\": 2"}, 1, 10000ms).size(), 1u);
  // The rebuilt session's monitor reports the stepped-up profile.
  ASSERT_FALSE(wait_for_count(
                   [&] {
                     std::vector<std::string> found;
                     for (const auto& line : log.lines_with("MASTER_CLOCK_GRAPH_HEALTH_1S:")) {
                       if (contains(line, " " + profile_key(2))) found.push_back(line);
                     }
                     return found;
                   },
                   1, 5000ms)
                   .empty());
  // The stale cycle's tone report does not open its window while the
  // rebuilt session plays; the run's own opens once it ends.
  EXPECT_EQ(g_tone_reports.load(), 0);
  request_stop(StopSource::UserButton, "test_user_stop");
  ASSERT_TRUE(worker.finish(15000ms));
  set_tone_result_sink(nullptr);
  EXPECT_EQ(g_tone_reports.load(), 1);
  EXPECT_FALSE(g_state.playback_active.load());

  // The heartbeat, not the governor, rebuilt the first session.
  const auto stale = log.lines_with("NET_RECOVERY_STALE_SESSION_DETECTED:");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_TRUE(contains(stale[0], std::string("streak=") + GetParam().stale_streak + " rtsp_dead=true")) << stale[0];
  EXPECT_TRUE(log.lines_with("RECEIVER_UNRECOVERABLE_RTX").empty());
  EXPECT_GE(emulator.events({"\"event\": \"connected\""}).size(), 2u);

  // Monitoring steps up to music streaming for the rebuilt session.
  const auto restart = log.lines_with("NET_RECOVERY_RESTART_ARMED: completed_stale_cycle=0 next_cycle=1");
  ASSERT_EQ(restart.size(), 1u);
  EXPECT_TRUE(contains(restart[0], std::string("adaptive_latency_old_profile=\"") + latency_profile_name(1) +
                                       "\" adaptive_latency_next_profile=\"" + latency_profile_name(2) + "\""))
      << restart[0];
  const auto seconds = log.lines_with("MASTER_CLOCK_GRAPH_HEALTH_1S:");
  ASSERT_FALSE(seconds.empty());
  EXPECT_TRUE(contains(seconds.front(), " " + profile_key(1))) << seconds.front();
  EXPECT_FALSE(emulator.events({"\"event\": \"rtp\""}).empty());
}

INSTANTIATE_TEST_SUITE_P(Receivers, PlaybackWorkerHeartbeatRecoveryConcurrency,
                         testing::Values(HeartbeatRecoveryCase{"StopsAnsweringFeedback", {"--silent", "feedback"}, "1"},
                                         HeartbeatRecoveryCase{"DropsTheConnection", {"--drop-after-rtp", "500"}, "1"}),
                         [](const testing::TestParamInfo<HeartbeatRecoveryCase>& info) { return info.param.name; });

TEST(PlaybackWorkerRecoveryConcurrency, TheGovernorRebuildsEverySessionUntilTheFourthEndsTheRunExhausted) {
  const ShortRtspTimeout timeout;
  const duv_test::TempDirLogCapture log;
  ReceiverEmulator emulator({"--ask-evicted", "1000", "--status", "flush=454"});
  ASSERT_NE(emulator.port(), 0);
  write_play_settings(SourceKind::TestTone);
  WorkerRunner worker(emulator_address(emulator), 1612);
  ASSERT_TRUE(worker.finish(80000ms)) << "the run did not end by itself";
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_EQ(g_active_session_id.load(), 0u);

  EXPECT_EQ(emulator.events({"\"event\": \"setup2\""}).size(), 4u);
  EXPECT_EQ(log.lines_with("WIP016_NET_RECOVERY_RECEIVER_UNRECOVERABLE_RTX: unfulfilled_streak=6").size(), 4u);
  // Every rebuilt session arms a restart; after the fourth no cycle is left.
  EXPECT_EQ(log.lines_with("NET_RECOVERY_RESTART_ARMED:").size(), 4u);
  EXPECT_EQ(log.lines_with("NET_RECOVERY_MAX_RESTARTS_EXHAUSTED_OR_NO_TERMINAL_STATE: max_restarts=3").size(), 1u);
  EXPECT_TRUE(log.lines_with("NET_RECOVERY_STALE_SESSION_DETECTED").empty());
  // In every session: the burst at the second second, the FLUSH (refused) at the fourth.
  EXPECT_EQ(log.lines_with("WIP016_NET_RECOVERY_RTX_PT84_ONLY: unfulfilled_streak=2").size(), 4u);
  EXPECT_EQ(log.lines_with("NET_RECOVERY_PT84_RESYNC_BURST: requested=3 ok=3").size(), 4u);
  EXPECT_EQ(log.lines_with("WIP016_NET_RECOVERY_RTX_SOFT_FLUSH_ATTEMPT: unfulfilled_streak=4 flush_ok=false").size(),
            4u);
  const auto flush = emulator.events({"\"event\": \"flush\""});
  ASSERT_EQ(flush.size(), 4u);
  for (int conn = 1; conn <= 4; ++conn) {
    EXPECT_EQ(emulator.events({"\"event\": \"flush\"", "\"conn\": " + std::to_string(conn)}).size(), 1u) << conn;
  }
  EXPECT_GE(emulator.events({"\"event\": \"control_datagram\"", "\"pt\": 84"}).size(), 4u * 3u);
  EXPECT_GT(emulator.events({"\"event\": \"pt85_sent\""}).size(), 4u * 25u);
}

// A receiver that drops the control connection after 750 audio datagrams
// (six seconds) in every session, having answered the /feedback of its second
// and fourth. With a healthy period of one second, each rebuilt session gives
// the budget back and a fifth session plays; with the minute of a Play, the
// drops follow each other and the fourth ends the run as exhausted.
struct DropSeriesCase {
  const char* name;
  const char* healthy_ms;  // nullptr: the default
  bool recovers;
};
void PrintTo(const DropSeriesCase& c, std::ostream* out) { *out << c.name; }

class PlaybackWorkerRestartBudgetConcurrency : public testing::TestWithParam<DropSeriesCase> {};

TEST_P(PlaybackWorkerRestartBudgetConcurrency, OnlyDropsThatFollowEachOtherUseTheBudget) {
  const DropSeriesCase& c = GetParam();
  const ShortRtspTimeout timeout;
  std::optional<duv_test::ScopedEnv> healthy;
  if (c.healthy_ms != nullptr) healthy.emplace("DUVURAV_RESTART_HEALTHY_MS", c.healthy_ms);
  const duv_test::TempDirLogCapture log;
  ReceiverEmulator emulator({"--drop-after-rtp", "750"});
  ASSERT_NE(emulator.port(), 0);
  write_play_settings(SourceKind::TestTone);
  WorkerRunner worker(emulator_address(emulator), 1613);
  if (c.recovers) {
    // Four drops, each rebuilt; the fifth session plays on until the stop.
    ASSERT_EQ(wait_for_events(emulator, {"\"event\": \"setup2\""}, 5, 120000ms).size(), 5u)
        << "the run ended after " << emulator.events({"\"event\": \"setup2\""}).size() << " sessions";
    ASSERT_EQ(wait_for_events(emulator, {"\"event\": \"record\"", "\"conn\": 5"}, 1, 10000ms).size(), 1u);
    EXPECT_FALSE(worker.done());
    request_stop(StopSource::UserButton, "test_user_stop");
    ASSERT_TRUE(worker.finish(15000ms));
    EXPECT_TRUE(log.lines_with("NET_RECOVERY_MAX_RESTARTS_EXHAUSTED").empty());
    EXPECT_GE(log.lines_with("NET_RECOVERY_RESTART_ARMED:").size(), 4u);
  } else {
    ASSERT_TRUE(worker.finish(120000ms)) << "the run did not end by itself";
    EXPECT_EQ(emulator.events({"\"event\": \"setup2\""}).size(), 4u);
    EXPECT_EQ(log.lines_with("NET_RECOVERY_RESTART_ARMED:").size(), 4u);
    EXPECT_EQ(log.lines_with("NET_RECOVERY_MAX_RESTARTS_EXHAUSTED_OR_NO_TERMINAL_STATE: max_restarts=3 "
                             "restarts_in_a_row=3")
                  .size(),
              1u);
    const auto plain = log.texts_with("Playback failed: ");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0], "Playback failed: the receiver at " + emulator_address(emulator) +
                            " dropped the session 4 times in a row.");
  }
  EXPECT_FALSE(g_state.playback_active.load());
}

INSTANTIATE_TEST_SUITE_P(Drops, PlaybackWorkerRestartBudgetConcurrency,
                         testing::Values(DropSeriesCase{"SpacedPastTheHealthyPeriodAllRecover", "1000", true},
                                         DropSeriesCase{"InARowTheFourthGivesUp", nullptr, false}),
                         [](const testing::TestParamInfo<DropSeriesCase>& info) { return info.param.name; });

}  // namespace
