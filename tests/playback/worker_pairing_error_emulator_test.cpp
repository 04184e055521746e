// A receiver that answers the pairing with an error item instead of its
// proof, against whole worker runs: at Play only an authentication error (a
// wrong PIN) ends the retries; busy, back-off and too-many-attempts answers,
// in M2 or in M4, are retried and end, if they persist, as a pairing that did
// not complete, with the error named and numbered in the plain line. In the
// rebuild of a session that streamed, any error item ends the rebuild at once
// with that line, after the one that said it was reconnecting: a busy receiver
// serves another sender, and is not asked again for a minute.
#include <gtest/gtest.h>

#include "support/starvation_report.h"
#include "support/temp_dir_log_capture.h"
#include "support/session_emulator_support.h"
#include "supervised_session.h"
#include "support/worker_emulator_support.h"

namespace {

using namespace playback_test;
using namespace std::chrono_literals;

// A receiver that answers the pairing with an error item: the worker's retries
// and the line a person reads follow what the error says.
struct PairingErrorCase {
  const char* name;
  std::vector<std::string> knobs;
  const char* ending;  // how the plain line ends; empty when the session plays
  size_t pairings;
};
void PrintTo(const PairingErrorCase& c, std::ostream* out) { *out << c.name; }

class PlaybackWorkerPairingError : public testing::TestWithParam<PairingErrorCase> {};

TEST_P(PlaybackWorkerPairingError, OnlyAWrongPinEndsTheRetries) {
  const PairingErrorCase& c = GetParam();
  const duv_test::TempDirLogCapture log;
  ReceiverEmulator emulator(c.knobs);
  ASSERT_NE(emulator.port(), 0);
  write_play_settings(SourceKind::TestTone);
  WorkerRunner worker(emulator_address(emulator), 1634);
  if (*c.ending == '\0') {
    ASSERT_EQ(wait_for_events(emulator, {"\"event\": \"record\""}, 1, 40000ms).size(), 1u);
    request_stop(StopSource::UserButton, "test_user_stop");
  }
  ASSERT_TRUE(worker.finish(60000ms));
  EXPECT_EQ(emulator.events({"\"event\": \"pair_setup_m1\""}).size(), c.pairings);
  const auto plain = log.lines_with("Playback failed: the receiver at ");
  if (*c.ending == '\0') {
    EXPECT_TRUE(plain.empty());
  } else {
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_TRUE(contains(plain[0], std::string(" ") + c.ending + " ")) << plain[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, PlaybackWorkerPairingError,
    testing::Values(
        PairingErrorCase{"Authentication", {"--m4-error", "2"}, "refused the PIN.", 1},
        PairingErrorCase{"Backoff", {"--m4-error", "3"}, "did not complete pairing (back-off, pair-setup error 3).", 3},
        PairingErrorCase{"TooManyAttempts", {"--m4-error", "5"},
                         "did not complete pairing (too many attempts, pair-setup error 5).", 3},
        PairingErrorCase{"Busy", {"--m4-error", "7"}, "did not complete pairing (busy, pair-setup error 7).", 3},
        PairingErrorCase{"BusyOnce", {"--m4-error", "7", "--m4-error-times", "1"}, "", 2},
        // Answered in M2, before any proof: where busy and back-off usually come.
        PairingErrorCase{"BackoffInM2", {"--m2-error", "3"},
                         "did not complete pairing (back-off, pair-setup error 3).", 3},
        PairingErrorCase{"UnavailableInM2", {"--m2-error", "6"},
                         "did not complete pairing (unavailable, pair-setup error 6).", 3},
        PairingErrorCase{"BusyOnceInM2", {"--m2-error", "7", "--m2-error-times", "1"}, "", 2}),
    [](const testing::TestParamInfo<PairingErrorCase>& info) { return info.param.name; });

// The first session plays, the receiver drops it after four seconds of audio
// and answers the rebuild's pairing with an error item.
struct RebuildPairingErrorCase {
  const char* name;
  std::vector<std::string> knobs;
  const char* ending;
};
void PrintTo(const RebuildPairingErrorCase& c, std::ostream* out) { *out << c.name; }

class PlaybackWorkerRebuildPairingError : public testing::TestWithParam<RebuildPairingErrorCase> {};

TEST_P(PlaybackWorkerRebuildPairingError, EndsTheRebuildAtOnceWithTheReceiversError) {
  const RebuildPairingErrorCase& c = GetParam();
  const duv_test::TempDirLogCapture log;
  std::vector<std::string> knobs = {"--drop-after-rtp", "500"};
  knobs.insert(knobs.end(), c.knobs.begin(), c.knobs.end());
  ReceiverEmulator emulator(knobs);
  ASSERT_NE(emulator.port(), 0);
  write_play_settings(SourceKind::TestTone);
  WorkerRunner worker(emulator_address(emulator), 1635);
  ASSERT_TRUE(worker.finish(120000ms)) << "the rebuild did not end by itself";
  const auto drop = emulator.events({"\"event\": \"dropped_after_rtp\""});
  ASSERT_EQ(drop.size(), 1u);
  const int64_t drop_to_end_ms = (monotonic_now_ns() - json_number(drop[0], "at_ns")) / 1'000'000;
  std::cout << "[ measured ] " << c.name << ": drop to the Play's end " << drop_to_end_ms << " ms\n";
  // The rebuild begins once the heartbeat finds the connection gone (its
  // /feedback goes every two seconds); its one pairing then ends it.
  EXPECT_LT(drop_to_end_ms, 10000) << duv_test::host_load_text();
  // The first session's pairing and the rebuild's one.
  EXPECT_EQ(emulator.events({"\"event\": \"pair_setup_m1\""}).size(), 2u);
  const auto plain = log.lines_with("Playback failed: ");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_TRUE(contains(plain[0], "Playback failed: the receiver at " + emulator_address(emulator) + " " + c.ending))
      << plain[0];
  // The console said it was reconnecting as the rebuild began, before the end.
  ASSERT_EQ(log.lines_with("Reconnecting to ").size(), 1u);
  EXPECT_LT(log.steady_ns_of("Reconnecting to "), log.steady_ns_of("Playback failed: "));
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_EQ(control_session_leftovers(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, PlaybackWorkerRebuildPairingError,
    testing::Values(RebuildPairingErrorCase{"WrongPin", {"--m4-error", "2", "--m4-error-skip", "1"}, "refused the PIN."},
                    RebuildPairingErrorCase{"Busy",
                                            {"--m2-error", "7", "--m2-error-skip", "1"},
                                            "did not complete pairing (busy, pair-setup error 7)."}),
    [](const testing::TestParamInfo<RebuildPairingErrorCase>& info) { return info.param.name; });

}  // namespace
