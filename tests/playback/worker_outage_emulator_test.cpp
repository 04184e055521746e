// A receiver that goes away just after it dropped a session that streamed,
// as in a Wi-Fi roam or a restart, against whole worker runs: the rebuild
// keeps trying while it is away, with a pause that grows to two seconds, and
// the stream resumes soon after it is back, also when it comes back while an
// attempt waits out its I/O time-out at the end of the minute, and when it
// refuses SETUP for a while after its return; the meter rests meanwhile and
// the console says it is reconnecting, and then that the audio is back. One
// that never comes back, or never gets ready, ends the Play about a minute
// after the drop with a line that says what it last did; a Stop during a
// pause or an attempt ends the worker at once. The emulator's own clock (the
// steady clock of this host) says when it dropped the session, came back and
// heard audio again. A refusing receiver that comes back is judged with the
// file it resumes (worker_file_seam_emulator_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "pipeline/level_meter.h"

#include "support/session_emulator_support.h"
#include "support/starvation_report.h"
#include "support/temp_dir_log_capture.h"
#include "supervised_session.h"
#include "support/worker_emulator_support.h"

namespace {

using namespace playback_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first session is dropped after four seconds of audio.
std::vector<std::string> away_after_drop(const std::string& outage) {
  return {"--drop-after-rtp", "500", "--outage", outage};
}

int64_t event_ns(const ReceiverEmulator& emulator, const std::string& event, const std::string& key) {
  const auto found = emulator.events({"\"event\": \"" + event + "\""});
  return found.empty() ? -1 : json_number(found.front(), key);
}

// The arrival of the first audio datagram after `after_ns`, or -1.
int64_t first_audio_after(const ReceiverEmulator& emulator, int64_t after_ns) {
  for (const std::string& line : emulator.events({"\"event\": \"rtp\""})) {
    const int64_t arrival = json_number(line, "arrival_ns");
    if (arrival > after_ns) return arrival;
  }
  return -1;
}

bool meter_at_rest() {
  return g_level_meter.rms_left.load() == -110.0f && g_level_meter.rms_right.load() == -110.0f &&
         !g_level_meter.has_signal.load();
}

// Each long run is a suite of its own, so that it has a process of its own
// and runs beside the others. The silent receiver is back at 55 s: the attempt
// that began at about 50 s, while it was away, waits out its 16 s time-out
// past the minute, and the attempt after it finds the receiver. It runs the
// whole minute because the moment it proves is the minute's end.
TEST(PlaybackWorkerSilentOutageConcurrency, AReceiverSilentFor55sIsReachedAfterTheAttemptThatWaitedPastTheMinute) {
  const duv_test::TempDirLogCapture log;
  ReceiverEmulator emulator(away_after_drop("silent=55"));
  ASSERT_NE(emulator.port(), 0);
  write_play_settings(SourceKind::TestTone);
  WorkerRunner worker(emulator_address(emulator), 1641);
  ASSERT_EQ(wait_for_events(emulator, {"\"event\": \"outage_end\""}, 1, 80000ms).size(), 1u)
      << "the receiver never came back; " << duv_test::host_load_text();
  const int64_t back_ns = event_ns(emulator, "outage_end", "at_ns");
  int64_t resumed_ns = -1;
  (void)duv_test::wait_until([&] { return (resumed_ns = first_audio_after(emulator, back_ns)) >= 0; }, 30s);
  EXPECT_FALSE(worker.done()) << "the Play ended while the receiver was away";
  request_stop(StopSource::UserButton, "test_user_stop");
  ASSERT_TRUE(worker.finish(15s));
  ASSERT_GE(resumed_ns, 0) << "no audio after the receiver came back; " << duv_test::host_load_text();
  const int64_t drop_ns = event_ns(emulator, "dropped_after_rtp", "at_ns");
  const int64_t return_to_audio_ms = (resumed_ns - back_ns) / 1'000'000;
  std::cout << "[ measured ] silent 55 s: drop to return " << (back_ns - drop_ns) / 1'000'000
            << " ms, return to new audio " << return_to_audio_ms << " ms\n";
  // The attempt in flight at the return was accepted while the receiver was
  // away and waits out the 16 s I/O time-out; the next follows a pause of at
  // most 2 s. Pairing and SETUP on loopback take what CPU the host gives them.
  EXPECT_LT(return_to_audio_ms, 16000 + 2000 + 2000) << duv_test::host_load_text();
  EXPECT_GE(emulator.events({"\"event\": \"silent_connection\""}).size(), 4u);
  EXPECT_EQ(log.lines_with("NET_RECOVERY_RESTART_ARMED:").size(), 1u) << "one rebuild covers the whole outage";
  EXPECT_TRUE(log.lines_with("Playback failed:").empty());
}

// Back after three seconds, the receiver answers SETUP with 503 for eight
// more: the rebuild tries it within the same minute until it sets the stream
// up. Meanwhile the meter rests and the console says the receiver is being
// reconnected; once the audio is back it says so, and the meter moves again.
TEST(PlaybackWorkerNotReadyConcurrency, AReceiverBackButNotReadyIsTriedUntilItSetsTheStreamUp) {
  const duv_test::TempDirLogCapture log;
  clear_window_console();
  std::vector<std::string> knobs = away_after_drop("refuse=3");
  knobs.insert(knobs.end(), {"--not-ready-after-outage", "8"});
  ReceiverEmulator emulator(knobs);
  ASSERT_NE(emulator.port(), 0);
  write_play_settings(SourceKind::TestTone);
  WorkerRunner worker(emulator_address(emulator), 1644);
  const std::string endpoint = emulator_address(emulator);
  // The rebuild's first attempt, refused, has failed.
  ASSERT_FALSE(wait_for_lines(log, "NET_RECOVERY_RECEIVER_UNREACHABLE: attempt=1 ", 1, 40000ms).empty())
      << duv_test::host_load_text();
  const bool rested = meter_at_rest();
  const float level_while_away = g_level_meter.rms_left.load();
  ASSERT_EQ(wait_for_events(emulator, {"\"event\": \"outage_end\""}, 1, 20000ms).size(), 1u);
  const int64_t back_ns = event_ns(emulator, "outage_end", "at_ns");
  const int64_t ready_ns = back_ns + 8'000'000'000;
  int64_t resumed_ns = -1;
  (void)duv_test::wait_until([&] { return (resumed_ns = first_audio_after(emulator, back_ns)) >= 0; }, 40s);
  const bool moves_again = duv_test::wait_until([] { return g_level_meter.rms_left.load() > -110.0f; }, 10s);
  EXPECT_FALSE(worker.done()) << "the Play ended before the receiver was ready";
  request_stop(StopSource::UserButton, "test_user_stop");
  ASSERT_TRUE(worker.finish(15s));
  ASSERT_GE(resumed_ns, 0) << "no audio after the receiver was ready; " << duv_test::host_load_text();
  std::cout << "[ measured ] back but not ready for 8 s: ready to new audio " << (resumed_ns - ready_ns) / 1'000'000
            << " ms; meter while away " << level_while_away << " dBFS\n";
  EXPECT_GE(resumed_ns, ready_ns);
  // At most a pause of 2 s after the readiness, then pairing, SETUP and the stream's start.
  EXPECT_LT((resumed_ns - ready_ns) / 1'000'000, 2000 + 5000) << duv_test::host_load_text();
  EXPECT_GE(emulator.events({"\"event\": \"not_ready_answer\""}).size(), 2u);
  EXPECT_TRUE(rested) << "the meter held " << level_while_away << " dBFS while the receiver was away";
  EXPECT_TRUE(moves_again) << "the meter stayed at rest after the audio came back";
  EXPECT_EQ(log.lines_with("NET_RECOVERY_RESTART_ARMED:").size(), 1u) << "one rebuild covers the whole outage";
  const auto away = log.texts_with("Reconnecting to ");
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0], "Reconnecting to the receiver at " + endpoint + " ...");
  const auto back = log.texts_with("Reconnected to ");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], "Reconnected to the receiver at " + endpoint + "; the audio plays again.");
  EXPECT_GT(log.steady_ns_of("Reconnected to "), log.steady_ns_of("Reconnecting to "));
  EXPECT_TRUE(log.lines_with("Playback failed:").empty());
  // In the window, nothing of the attempts (refused, then answered 503) stands
  // between the two lines.
  for (const std::string& text : window_console_between("Reconnecting to ", "Reconnected to ")) {
    ADD_FAILURE() << "console line in the rebuild: " << text.substr(0, 200);
  }
  const std::vector<std::string> console = window_console_texts();
  EXPECT_EQ(std::count(console.begin(), console.end(), away[0]), 1);
  EXPECT_EQ(std::count(console.begin(), console.end(), back[0]), 1);
}

// A receiver that never comes back, or comes back and never sets the stream
// up, is given up on once an attempt has begun past the minute after the
// drop; the line says what it last did. Each runs the whole minute, as the
// end is what it proves.
struct GivenUpCase {
  const char* name;
  const char* outage;
  const char* not_ready;  // seconds SETUP is refused after the return; nullptr: never refused
  const char* after_endpoint;  // the line after "the receiver at <endpoint>"
  bool tried_seconds;          // the line ends in how long it was tried
};
void PrintTo(const GivenUpCase& c, std::ostream* out) { *out << c.name; }

class PlaybackWorkerLostReceiverConcurrency : public testing::TestWithParam<GivenUpCase> {};

TEST_P(PlaybackWorkerLostReceiverConcurrency, EndsThePlayAboutAMinuteAfterTheDropNamingWhatTheReceiverDid) {
  const GivenUpCase& c = GetParam();
  const duv_test::TempDirLogCapture log;
  std::vector<std::string> knobs = away_after_drop(c.outage);
  if (c.not_ready != nullptr) knobs.insert(knobs.end(), {"--not-ready-after-outage", c.not_ready});
  ReceiverEmulator emulator(knobs);
  ASSERT_NE(emulator.port(), 0);
  write_play_settings(SourceKind::TestTone);
  WorkerRunner worker(emulator_address(emulator), 1642);
  ASSERT_TRUE(worker.finish(150s)) << "the run did not end by itself; " << duv_test::host_load_text();
  const int64_t ended_ns = monotonic_now_ns();
  const int64_t drop_ns = event_ns(emulator, "dropped_after_rtp", "at_ns");
  ASSERT_GE(drop_ns, 0);
  const int64_t drop_to_end_ms = (ended_ns - drop_ns) / 1'000'000;
  std::cout << "[ measured ] " << c.name << ": drop to the Play's end " << drop_to_end_ms << " ms\n";
  EXPECT_GE(drop_to_end_ms, 59000);
  EXPECT_LE(drop_to_end_ms, 90000) << duv_test::host_load_text();
  const auto plain = log.texts_with("Playback failed: ");
  ASSERT_EQ(plain.size(), 1u);
  const std::string head = "Playback failed: the receiver at " + emulator_address(emulator) + c.after_endpoint;
  ASSERT_TRUE(plain[0].starts_with(head)) << plain[0];
  if (c.tried_seconds) {
    const int seconds = std::atoi(plain[0].c_str() + head.size());
    EXPECT_GE(seconds, 60) << plain[0];
    EXPECT_LE(seconds, 64) << plain[0];
    EXPECT_EQ(plain[0], head + std::to_string(seconds) + " s.");
  } else {
    EXPECT_EQ(plain[0], head);
  }
  EXPECT_EQ(log.lines_with("NET_RECOVERY_RESTART_ARMED:").size(), 1u);
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_EQ(control_session_leftovers(), "");
}

// One suite each, so that each has a process of its own and they run side by side.
const auto kCaseName = [](const testing::TestParamInfo<GivenUpCase>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(
    NeverBack, PlaybackWorkerLostReceiverConcurrency,
    testing::Values(GivenUpCase{"Refusing", "refuse=inf", nullptr, " went away; tried to reach it again for ", true}),
    kCaseName);
INSTANTIATE_TEST_SUITE_P(NeverReady, PlaybackWorkerLostReceiverConcurrency,
                         testing::Values(GivenUpCase{"Answering503", "refuse=3", "inf",
                                                     " answered SETUP with status 503 (Service Unavailable).", false}),
                         kCaseName);

// A Stop while the rebuild waits for a receiver that is away: in the pause
// before the next attempt, or in an attempt whose connection the receiver
// accepted and never answers (the I/O time-out is 16 s).
struct OutageStopCase {
  const char* name;
  const char* outage;
  std::function<bool(const duv_test::TempDirLogCapture&, const ReceiverEmulator&)> ready;
};
void PrintTo(const OutageStopCase& c, std::ostream* out) { *out << c.name; }

class PlaybackWorkerOutageStop : public testing::TestWithParam<OutageStopCase> {};

TEST_P(PlaybackWorkerOutageStop, TheWorkerEndsWithinASecond) {
  const OutageStopCase& c = GetParam();
  const duv_test::TempDirLogCapture log;
  ReceiverEmulator emulator(away_after_drop(c.outage));
  ASSERT_NE(emulator.port(), 0);
  write_play_settings(SourceKind::TestTone);
  WorkerRunner worker(emulator_address(emulator), 1643);
  ASSERT_TRUE(duv_test::wait_until([&] { return c.ready(log, emulator); }, 40s))
      << "the rebuild never reached the moment of the stop; " << duv_test::host_load_text();
  const size_t connections = emulator.events({"\"event\": \"connected\""}).size();
  const auto stopped = Clock::now();
  request_stop(StopSource::UserButton, "test_user_stop");
  ASSERT_TRUE(worker.finish(20s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
  std::cout << "[ measured ] stop " << c.name << " to worker end: " << took.count() << " ms\n";
  EXPECT_LT(took, 1000ms) << duv_test::host_load_text();
  EXPECT_EQ(emulator.events({"\"event\": \"connected\""}).size(), connections) << "an attempt after the stop";
  EXPECT_TRUE(log.lines_with("Playback failed:").empty());
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_EQ(control_session_leftovers(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Moments, PlaybackWorkerOutageStop,
    testing::Values(
        // The line is written as the 2 s pause begins.
        OutageStopCase{"InAPause", "refuse=inf",
                 [](const duv_test::TempDirLogCapture& log, const ReceiverEmulator&) {
                   for (const std::string& line : log.lines_with("NET_RECOVERY_RECEIVER_UNREACHABLE:")) {
                     if (contains(line, " pause_ms=2000")) return true;
                   }
                   return false;
                 }},
        OutageStopCase{"InAnAttempt", "silent=inf",
                 [](const duv_test::TempDirLogCapture&, const ReceiverEmulator& emulator) {
                   return !emulator.events({"\"event\": \"silent_connection\""}).empty();
                 }}),
    [](const testing::TestParamInfo<OutageStopCase>& info) { return info.param.name; });

}  // namespace
