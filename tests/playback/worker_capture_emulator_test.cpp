// A loopback-capture session through a whole worker run: a tone played into a
// PulseAudio null sink by pacat is captured on the worker thread and reaches
// the receiver emulator, where FFmpeg's decoder hears it; and the live cache
// of such a session after the captured sink was suspended, for a tenth of a
// second up to seconds.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/host_stall_witness.h"
#include "support/pulse_test_daemon.h"
#include "support/spectrum.h"
#include "support/spinners.h"
#include "support/starvation_report.h"
#include "support/tone_judge.h"
#include "support/udp_peer_fixture.h"
#include "support/worker_emulator_support.h"
#include "pipeline/stream_handle_snapshot.h"
#include "sources/wasapi_capture_stats.h"

using namespace std::chrono_literals;

namespace {

// What may have moved the received tone's phase within a second, other than
// the read ratio: frames the program dropped or inserted (the live cache's
// trims and re-primes, gaps the capture stream reported) and the tone
// player's stream running dry (the host starved it, and the sink played
// silence in its place).
struct AudioSteps {
  uint64_t trims = 0, trimmed_frames = 0, reprimes = 0, capture_discontinuities = 0, player_underruns = 0;
  // Each moves the phase once, within one second of the tone.
  [[nodiscard]] uint64_t count() const { return trims + reprimes + capture_discontinuities + player_underruns; }
  [[nodiscard]] std::string text() const {
    return "the program: " + std::to_string(trims) + " cache trims (" + std::to_string(trimmed_frames) +
           " frames), " + std::to_string(reprimes) + " re-primes, " + std::to_string(capture_discontinuities) +
           " capture discontinuities; the tone player's stream ran dry " + std::to_string(player_underruns) +
           " times";
  }
};

// The running session's part of it; the tone player's is counted from its log.
// The capture's count of discontinuities is the process's, over every session
// it ran: only those since `discontinuities_at_start` are this session's.
AudioSteps active_audio_steps(uint64_t discontinuities_at_start) {
  AudioSteps steps;
  steps.capture_discontinuities = read_wasapi_capture_stats().discontinuity_count - discontinuities_at_start;
  std::lock_guard<std::mutex> lock(g_active_stream_handle.mutex);
  StreamHandle* h = g_active_stream_handle.handle;
  if (h == nullptr) return steps;
  const StreamHandleSnapshot s = snapshot_stream_handle(*h);
  steps.trims = s.wasapi_trim_events;
  steps.trimmed_frames = s.wasapi_trimmed_frames;
  steps.reprimes = s.live_cache_reprimes;
  return steps;
}

// What FFmpeg decoded from the receiver, and how starved the sender was
// while it played and how long the whole host stood still (taken just before
// the user's stop).
struct CapturedRun {
  ffmpeg_alac::DecodeResult decoded;
  std::string starvation;
  AudioSteps steps;
  // The live cache's read ratio (ppm off 1) every tenth of a second from the
  // first RTP packet on, with the seconds since then.
  std::vector<std::pair<double, double>> ratio_ppm;
};

// The read ratio the running session publishes, in ppm off 1 (0 while none runs).
double active_ratio_ppm() {
  std::lock_guard<std::mutex> lock(g_active_stream_handle.mutex);
  if (g_active_stream_handle.handle == nullptr) return 0.0;
  return static_cast<double>(g_active_stream_handle.handle->live.ddr_ratio.load() - 1000000);
}

// Plays a 1 kHz tone at half scale into the test daemon's only sink, runs a
// loopback session until the receiver has `packets` RTP packets and stops it
// by the user's button.
CapturedRun captured_tone_at_receiver(const duv_test::NullSinkSpec& sink, uint64_t packets, double seconds) {
  const int64_t from_ns = duv_test::host_stall_clock_ns();
  duv_test::PulseTestDaemon daemon({sink});
  EXPECT_TRUE(daemon.ready()) << duv_test::read_file_text(daemon.dir() / "daemon.log");
  const auto raw = duv_test::write_sine_raw(daemon.dir(), 1000.0, 0.5, sink.rate, seconds, "tone");
  const auto player = daemon.play_raw(sink.name, raw, sink.rate);
  const uint64_t discontinuities_at_start = read_wasapi_capture_stats().discontinuity_count;
  ReceiverEmulator emulator;
  EXPECT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::WasapiLoopback);
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1631);
  // The packets' own duration, and half a minute to start.
  const auto deadline = std::chrono::seconds(30 + packets * 352 / 44100);
  CapturedRun run;
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  std::optional<std::chrono::steady_clock::time_point> first_packet;
  size_t seen = 0;
  while ((seen = emulator.events({"\"event\": \"rtp\""}).size()) < packets &&
         std::chrono::steady_clock::now() < give_up) {
    const auto now = std::chrono::steady_clock::now();
    if (seen > 0 && !first_packet) first_packet = now;
    if (first_packet) run.ratio_ppm.emplace_back(std::chrono::duration<double>(now - *first_packet).count(),
                                                 active_ratio_ppm());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(seen, packets);
  run.starvation = duv_test::active_stream_starvation_report() + "; " +
                   duv_test::host_stalls_text(from_ns, duv_test::host_stall_clock_ns());
  run.steps = active_audio_steps(discontinuities_at_start);
  request_stop(StopSource::UserButton, "test_user_stop");
  EXPECT_TRUE(worker.finish(15s));
  EXPECT_EQ(emulator.wait_events({"\"event\": \"teardown\""}).size(), 1u);
  run.decoded = playback_test::decode_received_audio(emulator);
  run.steps.player_underruns = daemon.player_underruns();
  return run;
}

// An earlier session in the same process (the suite's tests run in one)
// leaves its discontinuities in the capture's count: they are no step of this
// session's tone and must not excuse one of its seconds.
TEST(CapturedRunSteps, CountOnlyTheSessionsOwnCaptureDiscontinuities) {
  g_wasapi_capture_stats.discontinuity_count.fetch_add(1);  // an earlier session's
  const uint64_t at_start = read_wasapi_capture_stats().discontinuity_count;
  g_wasapi_capture_stats.discontinuity_count.fetch_add(1);  // this session's
  EXPECT_EQ(active_audio_steps(at_start).capture_discontinuities, 1u);
  g_wasapi_capture_stats.discontinuity_count.fetch_sub(2);
}

TEST(PlaybackWorkerCaptureConcurrency, AToneIntoTheCapturedOutputReachesTheReceiver) {
  const CapturedRun run = captured_tone_at_receiver({"out44", "s16le", 44100, 2, ""}, 500, 20.0);
  ASSERT_TRUE(run.decoded.ok) << run.decoded.error;
  const playback_test::ToneJudgement tone = playback_test::judge_tone(run.decoded.pcm);
  EXPECT_GE(tone.tone_frames, 44100u);
  EXPECT_NEAR(tone.frequency_hz, 1000.0, 15.0) << run.starvation;
  EXPECT_NEAR(tone.peak, 16384, 800);
  // No continuity check: a live capture on a loaded machine may miss a few
  // milliseconds of the sink, which it cannot make up later.
}

// One second of the received tone: its pitch, and whether it holds a seam,
// a few milliseconds of the sink a live capture on a loaded machine missed:
// then the half seconds it overlaps (its first, middle and last) disagree
// by thousands of ppm, which no read ratio within 1000 ppm of 1 can make.
struct SecondOfTone {
  double hz = 0.0;
  bool seam = false;
};
constexpr double kSeamHz = 1.0;

// The pitch of a second of the tone against the 1 kHz played, given how many
// steps (see AudioSteps) moved its phase. A read ratio within its bound keeps
// every second within 20 ppm. A step moves the phase by less than a cycle,
// which shifts one second's count of zero crossings by less than one: that
// second may stand up to 1 Hz off, and no more seconds than there were
// steps, less those a seam already shows. Those left out are named; any
// other second off its pitch fails.
struct PitchVerdict {
  std::optional<double> worst_hz;  // the furthest off of the seconds judged; none when every one was left out
  std::vector<size_t> stepped;  // the seconds left out as a step's
};
PitchVerdict judge_pitch(const std::vector<SecondOfTone>& seconds, uint64_t steps) {
  const auto miss = [&seconds](size_t k) { return std::fabs(seconds[k].hz - 1000.0); };
  PitchVerdict verdict;
  const auto judge = [&](size_t k) {
    if (!verdict.worst_hz || miss(k) > std::fabs(*verdict.worst_hz - 1000.0)) verdict.worst_hz = seconds[k].hz;
  };
  std::vector<size_t> off;
  for (size_t k = 0; k < seconds.size(); ++k) {
    if (seconds[k].seam) {
      steps = steps > 0 ? steps - 1 : 0;  // a seam is a step already left out
    } else if (miss(k) > 1000.0 * 20e-6 && miss(k) <= kSeamHz) {
      off.push_back(k);
    } else {
      judge(k);
    }
  }
  // The furthest off are the steps' first.
  std::sort(off.begin(), off.end(), [&miss](size_t a, size_t b) { return miss(a) > miss(b); });
  for (size_t i = 0; i < off.size(); ++i) {
    if (i < steps) {
      verdict.stepped.push_back(off[i]);
    } else {
      judge(off[i]);
    }
  }
  std::sort(verdict.stepped.begin(), verdict.stepped.end());
  return verdict;
}

struct PitchCase {
  const char* name;
  std::vector<double> hz;
  uint64_t steps;
  std::optional<double> worst_hz;
  std::vector<size_t> stepped;
  std::vector<size_t> seams = {};
};

class PitchVerdictTest : public testing::TestWithParam<PitchCase> {};

TEST_P(PitchVerdictTest, LeavesOutNoMoreSecondsThanTheProgramsSteps) {
  const PitchCase& c = GetParam();
  std::vector<SecondOfTone> seconds;
  for (size_t k = 0; k < c.hz.size(); ++k) {
    seconds.push_back(SecondOfTone{c.hz[k], std::find(c.seams.begin(), c.seams.end(), k) != c.seams.end()});
  }
  const PitchVerdict verdict = judge_pitch(seconds, c.steps);
  EXPECT_EQ(verdict.worst_hz, c.worst_hz);
  EXPECT_EQ(verdict.stepped, c.stepped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PitchVerdictTest,
    testing::Values(PitchCase{"on_pitch", {1000.0, 999.99, 1000.005}, 0, 999.99, {}},
                    PitchCase{"a_step_with_none_made", {1000.0, 1000.44, 1000.0}, 0, 1000.44, {}},
                    PitchCase{"a_step_the_program_made", {1000.0, 1000.44, 999.99}, 1, 999.99, {1}},
                    PitchCase{"more_off_than_steps", {999.75, 1000.44, 1000.0}, 1, 999.75, {1}},
                    PitchCase{"beyond_what_a_step_moves", {1000.0, 1001.5, 1000.0}, 3, 1001.5, {}},
                    PitchCase{"a_ratio_held_100_ppm_off_with_a_few_steps",
                              {1000.1, 1000.11, 1000.09, 1000.1, 1000.1, 1000.12},
                              2,
                              1000.1,
                              {1, 5}},
                    PitchCase{"a_seam_takes_its_own_step", {999.2, 1000.44, 1000.0}, 1, 1000.44, {}, {0}},
                    PitchCase{"more_seams_than_steps", {999.2, 1000.44, 998.9, 1000.0}, 1, 1000.44, {}, {0, 2}},
                    PitchCase{"every_second_left_out", {999.2, 1000.1, 1000.1}, 3, std::nullopt, {1, 2}, {0}}),
    [](const testing::TestParamInfo<PitchCase>& info) { return std::string(info.param.name); });

// Each whole second of the decoded audio from the first loud sample on,
// leaving out the last half second (the stop).
std::vector<SecondOfTone> seconds_of_tone(const std::vector<int16_t>& pcm) {
  const std::vector<double> left = duv_test::left_channel(pcm);
  const auto first = std::find_if(left.begin(), left.end(), [](double v) { return std::fabs(v) > 0.1; });
  std::vector<SecondOfTone> seconds;
  for (auto from = first; left.end() - from >= 44100 + 22050; from += 44100) {
    double lowest = 1e9, highest = 0.0;
    for (const ptrdiff_t half_from : {0, 11025, 22050}) {
      const double hz =
          duv_test::zero_crossing_frequency(std::vector<double>(from + half_from, from + half_from + 22050), 44100);
      lowest = std::min(lowest, hz);
      highest = std::max(highest, hz);
    }
    seconds.push_back(SecondOfTone{duv_test::zero_crossing_frequency(std::vector<double>(from, from + 44100), 44100),
                                   highest - lowest > kSeamHz});
  }
  return seconds;
}

// An output on the sender's own clock (a null sink runs on the monotonic
// clock): the rate control finds the device's rate from its deliveries and
// holds the ratio at 1 within 20 ppm from the fifth second on, and every
// second of the tone at the receiver is at its pitch within 20 ppm.
TEST(PlaybackWorkerCaptureConcurrency, AnOutputOnTheSendersClockKeepsTheRatioAtOne) {
  // The tone lasts well beyond the packets: a loaded machine may take half a
  // minute to start the session.
  const CapturedRun run = captured_tone_at_receiver({"out44", "float32le", 44100, 2, ""}, 3000, 90.0);
  ASSERT_TRUE(run.decoded.ok) << run.decoded.error;
  std::string trace;  // a reading every 2 s
  double next_reading = 0.0;
  double worst_ppm = 0.0;
  for (const auto& [seconds, ppm] : run.ratio_ppm) {
    if (seconds >= next_reading) {
      trace += " " + std::to_string(static_cast<int>(seconds)) + "s:" + std::to_string(static_cast<int>(ppm));
      next_reading += 2.0;
    }
    if (seconds >= 5.0 && std::fabs(ppm) > std::fabs(worst_ppm)) worst_ppm = ppm;
  }
  EXPECT_LE(std::fabs(worst_ppm), 20.0) << "ratio (ppm off 1):" << trace << "; " << run.starvation;
  const std::vector<SecondOfTone> seconds = seconds_of_tone(run.decoded.pcm);
  ASSERT_GE(seconds.size(), 20u);
  const PitchVerdict pitch = judge_pitch(seconds, run.steps.count());
  std::string windows;
  size_t seams = 0;
  for (size_t k = 0; k < seconds.size(); ++k) {
    const bool stepped = std::find(pitch.stepped.begin(), pitch.stepped.end(), k) != pitch.stepped.end();
    windows += " " + std::to_string(seconds[k].hz).substr(0, 9) + (seconds[k].seam ? "(seam)" : "") +
               (stepped ? "(step)" : "");
    seams += seconds[k].seam ? 1 : 0;
  }
  // With every second left out as a seam's or a step's, a tone held off its
  // pitch would pass unseen.
  ASSERT_TRUE(pitch.worst_hz) << "no 1 s window judged:" << windows << "; " << run.steps.text() << "; "
                              << run.starvation;
  EXPECT_NEAR(*pitch.worst_hz, 1000.0, 1000.0 * 20e-6)
      << "1 s windows (Hz):" << windows << "; " << run.steps.text() << "; " << run.starvation;
  EXPECT_LE(seams, 2u) << "1 s windows (Hz):" << windows << "; " << run.steps.text() << "; " << run.starvation;
  std::printf("same-clock capture: ratio from 5 s within %+.0f ppm of 1, worst of %zu judged 1 s windows %.4f Hz "
              "(%zu with a seam and %zu with one of the program's or the player's steps left out); %s; ratio "
              "(ppm):%s; 1 s windows (Hz):%s\n",
              worst_ppm, seconds.size() - seams - pitch.stepped.size(), *pitch.worst_hz, seams, pitch.stepped.size(), run.steps.text().c_str(),
              trace.c_str(), windows.c_str());
}

// The received tone's spurs, window by window (65,536 samples, about 1.5 s):
// a seam (one of the program's or the host's steps, see AudioSteps) spreads
// the tone's power over its neighbours, which reads as a spur near it however
// clean the rest of the audio is. A window holds a seam when the tone's
// pitch over its overlapping quarters moves by more than a ratio held within
// 100 ppm can move it; such windows are left out, no more of them than there
// were steps, and the program's own audio is judged in the rest.
constexpr size_t kSpurWindow = 65536;
constexpr double kQuarterSeamHz = 0.1;

struct SpurVerdict {
  std::optional<duv_test::SpurReport> worst;  // the worst of the windows judged; none when every one was left out
  size_t judged = 0;
  size_t seamed = 0;  // windows with a seam
  size_t left_out = 0;  // of those, left out as a step's
};

bool window_holds_a_seam(const std::vector<double>& window) {
  double lowest = 1e9, highest = 0.0;
  for (size_t from = 0; from + kSpurWindow / 4 <= window.size(); from += kSpurWindow / 8) {
    const std::vector<double> quarter(window.begin() + static_cast<std::ptrdiff_t>(from),
                                      window.begin() + static_cast<std::ptrdiff_t>(from + kSpurWindow / 4));
    const double hz = duv_test::zero_crossing_frequency(quarter, 44100);
    lowest = std::min(lowest, hz);
    highest = std::max(highest, hz);
  }
  return highest - lowest > kQuarterSeamHz;
}

SpurVerdict judge_spurs(const std::vector<double>& steady, uint64_t steps) {
  SpurVerdict verdict;
  for (size_t from = 0; from + kSpurWindow <= steady.size(); from += kSpurWindow) {
    const std::vector<double> window(steady.begin() + static_cast<std::ptrdiff_t>(from),
                                     steady.begin() + static_cast<std::ptrdiff_t>(from + kSpurWindow));
    if (window_holds_a_seam(window)) {
      ++verdict.seamed;
      if (verdict.left_out < steps) {
        ++verdict.left_out;
        continue;
      }
    }
    const duv_test::SpurReport spurs = duv_test::measure_spurs(window, 44100, 1000.0, 30.0);
    ++verdict.judged;
    if (!verdict.worst || spurs.worst_dbfs > verdict.worst->worst_dbfs) verdict.worst = spurs;
  }
  return verdict;
}

// A tone of 20 s at half scale, 10 ms of it silent at each of `seams_at`
// (seconds: a player that ran dry, a capture that missed the sink), and a
// steady spur at 1,100 Hz at `spur_dbfs`. The rows place their seams in the
// middle of a judged window, where its taper leaves them whole.
std::vector<double> tone_with(const std::vector<double>& seams_at, double spur_dbfs) {
  std::vector<double> tone(20 * 44100);
  for (size_t k = 0; k < tone.size(); ++k) {
    const double t = static_cast<double>(k) / 44100.0;
    const bool silent =
        std::any_of(seams_at.begin(), seams_at.end(), [t](double at) { return t >= at && t < at + 0.01; });
    tone[k] = (silent ? 0.0 : 0.5 * std::sin(2.0 * M_PI * 1000.0 * t)) +
              std::pow(10.0, spur_dbfs / 20.0) * std::sin(2.0 * M_PI * 1100.0 * t);
  }
  return tone;
}

struct SpurCase {
  const char* name;
  std::vector<double> seams_at;
  double spur_dbfs;
  uint64_t steps;
  bool clean;  // the windows judged are below -90 dBFS
};

class SpurJudgeTest : public testing::TestWithParam<SpurCase> {};

// The seams the host's or the program's steps explain are left out; a seam
// with no step to explain it, or a spur of the program's own in the clean
// audio, still fails however many steps there were.
TEST_P(SpurJudgeTest, LeavesOutOnlyTheSeamsTheStepsExplain) {
  const SpurCase& c = GetParam();
  const SpurVerdict verdict = judge_spurs(tone_with(c.seams_at, c.spur_dbfs), c.steps);
  ASSERT_TRUE(verdict.worst);
  EXPECT_EQ(verdict.worst->worst_dbfs < -90.0, c.clean)
      << verdict.worst->worst_dbfs << " dBFS at " << verdict.worst->worst_hz << " Hz; " << verdict.seamed
      << " windows with a seam, " << verdict.left_out << " left out";
  EXPECT_EQ(verdict.seamed, c.seams_at.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, SpurJudgeTest,
                         testing::Values(SpurCase{"clean", {}, -200.0, 0, true},
                                         SpurCase{"a_seam_a_step_explains", {5.2}, -200.0, 1, true},
                                         SpurCase{"a_seam_no_step_explains", {5.2}, -200.0, 0, false},
                                         SpurCase{"more_seams_than_steps", {5.2, 9.66}, -200.0, 1, false},
                                         SpurCase{"a_spur_of_the_programs_own", {5.2, 9.66}, -80.0, 10, false},
                                         SpurCase{"a_spur_just_under_the_bound", {}, -93.0, 0, true}),
                         [](const testing::TestParamInfo<SpurCase>& info) { return std::string(info.param.name); });

// A 48 kHz output, whose packets the sound server hands over in varying
// sizes and, on a busy machine, in bursts, captured through the streaming
// converter and the live cache's kernel: what FFmpeg decodes from the
// receiver over a minute is the tone at its pitch (over the minute and in
// every 2 s of it), with nothing else above -90 dBFS in any 1.5 s of it but
// those with a seam that one of the program's or the host's steps explains
// (judge_spurs). Beside heavy load the capture misses the sink's audio (the
// sound server reports it lost) and the tone player runs dry: those seams
// are the host's, and the message names every step by whose it was.
TEST(PlaybackWorkerCaptureConcurrency, A48KhzOutputArrivesAtPitchAndClean) {
  const CapturedRun run = captured_tone_at_receiver({"out48", "float32le", 48000, 2, ""}, 7700, 80.0);
  ASSERT_TRUE(run.decoded.ok) << run.decoded.error;
  const std::vector<int16_t>& pcm = run.decoded.pcm;
  const std::vector<double> left = duv_test::left_channel(pcm);
  const auto first = std::find_if(left.begin(), left.end(), [](double v) { return std::fabs(v) > 0.1; });
  ASSERT_GT(left.end() - first, 60 * 44100) << "not a minute of the tone";
  // From the first second on, leaving out the last half second (the stop).
  const std::vector<double> steady(first + 44100, left.end() - 22050);
  const double pitch = duv_test::zero_crossing_frequency(steady, 44100);
  std::string windows;
  double worst_window = 1000.0;
  for (size_t from = 0; from + 2 * 44100 <= steady.size(); from += 2 * 44100) {
    const std::vector<double> window(steady.begin() + static_cast<std::ptrdiff_t>(from),
                                     steady.begin() + static_cast<std::ptrdiff_t>(from + 2 * 44100));
    const double hz = duv_test::zero_crossing_frequency(window, 44100);
    windows += " " + std::to_string(hz).substr(0, 8);
    if (std::fabs(hz - 1000.0) > std::fabs(worst_window - 1000.0)) worst_window = hz;
  }
  const duv_test::SpurReport whole = duv_test::measure_spurs(steady, 44100, 1000.0, 30.0);
  const SpurVerdict spurs = judge_spurs(steady, run.steps.count());
  char whole_text[160];
  std::snprintf(whole_text, sizeof whole_text, "; over the minute with its seams: worst spur %.1f dBFS at %.0f Hz",
                whole.worst_dbfs, whole.worst_hz);
  const std::string context = "; 2 s windows (Hz):" + windows + "; " + std::to_string(spurs.seamed) +
                              " windows of 1.5 s with a seam, " + std::to_string(spurs.left_out) +
                              " left out as steps; " + run.steps.text() + whole_text + "; " + run.starvation;
  EXPECT_NEAR(pitch, 1000.0, 0.2) << context;
  EXPECT_NEAR(worst_window, 1000.0, 2.0) << context;
  EXPECT_NEAR(whole.tone_dbfs, 20.0 * std::log10(0.5), 0.5) << context;
  ASSERT_TRUE(spurs.worst) << "no 1.5 s window judged" << context;
  EXPECT_LT(spurs.worst->worst_dbfs, -90.0) << "the program's: at " << spurs.worst->worst_hz << " Hz in a window "
                                            << "no step explains" << context;
  std::printf("48 kHz capture at the receiver: %.4f Hz over %.1f s, worst 2 s window %.3f Hz, worst spur %.1f dBFS at "
              "%.0f Hz in %zu judged 1.5 s windows%s\n",
              pitch, static_cast<double>(steady.size()) / 44100.0, worst_window, spurs.worst->worst_dbfs,
              spurs.worst->worst_hz, spurs.judged, context.c_str());
}

// The running session's live figures: the cache's level, target and the
// governor's soft mark, and the sender's late sends, clock resets and the
// cache's re-primes so far.
struct LiveFigures {
  bool running = false;
  uint64_t level = 0, target = 0, soft_high = 0;
  uint64_t late = 0, resets = 0, reprimes = 0, worst_late_us = 0;
};

LiveFigures active_live_figures() {
  std::lock_guard<std::mutex> lock(g_active_stream_handle.mutex);
  StreamHandle* h = g_active_stream_handle.handle;
  if (h == nullptr) return {};
  LiveFigures f;
  f.running = true;
  f.level = h->live.ddr_cache_frames.load();
  f.target = h->live.ddr_target_frames.load();
  f.soft_high = h->governor.soft_high_frames.load();
  std::lock_guard<std::mutex> handle_lock(h->mutex);
  f.late = h->rtp_pacing_late_events;
  f.resets = h->rtp_pacing_reset_events;
  f.reprimes = h->live_cache_reprimes;
  f.worst_late_us = h->rtp_pacing_max_late_us;
  return f;
}

// One second of a running session: the median of ten readings of the cache's
// level, and the late sends and clock resets within it, and where it lay on
// the steady clock (ns).
struct SecondOfCache {
  uint64_t level = 0, late = 0, resets = 0;
  int64_t from_ns = 0, to_ns = 0;
};

// What the host did to a second: how long it stood still as a whole (the
// stall witness) within it or the second before it. A stall that freezes the
// sender leaves it late: it wins the lateness back at four times real time,
// or gives up what lies beyond the receiver's latency and the cache is primed
// again, within the second after the stall. A busy host that keeps the
// program's threads waiting for a core excuses nothing: beside a busy
// program on every core the sound program passes (the judge's rows below),
// while an excuse for 60 ms of such waiting in a second and the one before
// let a cache held too full pass in each of three draws.
struct HostInSecond {
  int64_t stalled_ns = 0;
};

// The judge of one second after a suspend. The cushion is back when the
// cache holds no less than its target less 25 % (and the two packets it reads
// below it on an idle host as well), whatever the program's level was before
// the suspends, and no more than the governor's soft mark. A burst the sound
// server hands over after a re-prime goes with its next delivery, down to the
// target and the frames of the server's pause, where it lifts the cache beyond that mark
// by more than the sender is owed, until
// the level after the re-prime is measured; from then on the governor trims a level that stands
// above the mark. What stays under the mark is latency the governor allows,
// where a burst held beyond it kept hundreds of milliseconds for seconds. A
// sender still late for good sends half a second's packets late or more. A
// second that misses either is the program's fault, unless the host stood
// still within it or the second before it: then it is the host's, and named
// as such. Empty when the second passes.
constexpr double kPacketsOutsideTheCache = 2.0;
// Half the packets of a second: a sender that stays late after the gap
// sends every one of its 125 late.
constexpr uint64_t kLateSendsOfASenderLateForGood = 62;

struct CushionBand {
  double lowest = 0.0, highest = 0.0;
};
CushionBand cushion_band(uint64_t target, uint64_t soft_high) {
  const double margin = 0.25 * static_cast<double>(target);
  return {static_cast<double>(target) - margin - kPacketsOutsideTheCache * 352.0, static_cast<double>(soft_high)};
}

struct SecondVerdict {
  std::string program;  // what the program did wrong in it
  std::string host;     // what it missed while the host stood still
};
SecondVerdict judge_second_after_suspend(const SecondOfCache& s, const CushionBand& band, const HostInSecond& host) {
  std::string missed;
  if (static_cast<double>(s.level) < band.lowest) missed += " level " + std::to_string(s.level) + " below the band";
  if (static_cast<double>(s.level) > band.highest) missed += " level " + std::to_string(s.level) + " above the band";
  if (s.late >= kLateSendsOfASenderLateForGood) missed += " " + std::to_string(s.late) + " late sends";
  if (missed.empty()) return {};
  if (host.stalled_ns > 0) {
    return {"", missed + " (the host stood still " + std::to_string(host.stalled_ns / 1'000'000) + " ms)"};
  }
  return {missed, ""};
}

struct CushionSecondCase {
  const char* name;
  SecondOfCache second;
  int64_t stalled_ms;
  bool program_fault, host_excused;
};

class CushionSecondJudgeTest : public testing::TestWithParam<CushionSecondCase> {};

// The band comes from the target and the governor's soft mark: a re-prime
// that rebuilt only 40 % of the cushion fails, with or without a host that
// starved the program before the suspends, and so does a burst held beyond
// the soft mark; one held under it, as a stall's re-prime leaves now and
// then (three and four packets above the target), passes. Only a host that
// stood still around the second excuses a fault.
TEST_P(CushionSecondJudgeTest, TellsTheProgramsFaultFromTheHosts) {
  const CushionSecondCase& c = GetParam();
  const SecondVerdict verdict =
      judge_second_after_suspend(c.second, cushion_band(2816, 4224), HostInSecond{c.stalled_ms * 1'000'000});
  EXPECT_EQ(!verdict.program.empty(), c.program_fault) << verdict.program;
  EXPECT_EQ(!verdict.host.empty(), c.host_excused) << verdict.host;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CushionSecondJudgeTest,
    testing::Values(CushionSecondCase{"at_its_level", {2400, 3, 0}, 0, false, false},
                    CushionSecondCase{"three_packets_below_the_target", {1760, 12, 0}, 0, false, false},
                    CushionSecondCase{"a_reprime_that_kept_40_percent", {1126, 0, 0}, 0, true, false},
                    CushionSecondCase{"just_under_the_band", {1407, 0, 0}, 0, true, false},
                    CushionSecondCase{"just_inside_the_band", {1409, 0, 0}, 0, false, false},
                    CushionSecondCase{"three_packets_above_the_target", {3872, 0, 0}, 0, false, false},
                    CushionSecondCase{"at_the_soft_mark", {4224, 0, 0}, 0, false, false},
                    CushionSecondCase{"just_over_the_soft_mark", {4225, 0, 0}, 0, true, false},
                    CushionSecondCase{"the_burst_held_after_a_reprime", {26052, 0, 0}, 0, true, false},
                    CushionSecondCase{"late_for_good", {2400, 125, 0}, 0, true, false},
                    CushionSecondCase{"late_after_a_stall", {2400, 100, 0}, 900, false, true},
                    CushionSecondCase{"dry_after_a_stall", {352, 40, 0}, 450, false, true}),
    [](const testing::TestParamInfo<CushionSecondCase>& info) { return std::string(info.param.name); });

std::vector<SecondOfCache> watch_seconds(int seconds) {
  std::vector<SecondOfCache> watched;
  LiveFigures last = active_live_figures();
  for (int s = 0; s < seconds; ++s) {
    std::vector<uint64_t> levels;
    const int64_t from_ns = duv_test::host_stall_clock_ns();
    const auto start = std::chrono::steady_clock::now();
    for (int k = 1; k <= 10; ++k) {
      std::this_thread::sleep_until(start + k * 100ms);
      levels.push_back(active_live_figures().level);
    }
    std::nth_element(levels.begin(), levels.begin() + 5, levels.end());
    const LiveFigures now = active_live_figures();
    watched.push_back(SecondOfCache{levels[5], now.late - last.late, now.resets - last.resets, from_ns,
                                    duv_test::host_stall_clock_ns()});
    last = now;
  }
  return watched;
}

// How far each packet after the longest silence of the audio socket arrived
// from where the last time-sync packet placed it (the one sent with it
// counts: the sender sends it right after its packet), in ms, at most.
double worst_stamp_error_after_gap_ms(const ReceiverEmulator& emulator) {
  struct Arrival {
    int64_t ns = 0;
    uint32_t rtp_ts = 0;
    bool sync = false;
  };
  std::vector<Arrival> arrivals;
  for (const std::string& line : emulator.events({"\"event\": \"rtp\""})) {
    arrivals.push_back({rtp_test::json_int(line, "arrival_ns"), static_cast<uint32_t>(rtp_test::json_int(line, "rtp_ts")),
                        false});
  }
  for (const std::string& line : emulator.events({"\"event\": \"control_datagram\"", "\"pt\": 84"})) {
    // Sent after its packet: counted as arriving just before it, within a sender's wake-up.
    arrivals.push_back({rtp_test::json_int(line, "arrival_ns") - 10'000'000,
                        static_cast<uint32_t>(rtp_test::json_int(line, "rtp_ts")), true});
  }
  std::sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.ns < b.ns; });
  size_t gap_end = 0;
  int64_t longest = 0, last_packet_ns = -1;
  for (size_t k = 0; k < arrivals.size(); ++k) {
    if (arrivals[k].sync) continue;
    if (last_packet_ns >= 0 && arrivals[k].ns - last_packet_ns > longest) {
      longest = arrivals[k].ns - last_packet_ns;
      gap_end = k;
    }
    last_packet_ns = arrivals[k].ns;
  }
  const Arrival* sync = nullptr;
  double worst_ms = 0.0;
  for (size_t k = 0; k < arrivals.size(); ++k) {
    const Arrival& a = arrivals[k];
    if (a.sync) {
      sync = &a;
      continue;
    }
    if (k < gap_end || sync == nullptr) continue;
    const auto frames = static_cast<int32_t>(a.rtp_ts - sync->rtp_ts);
    const double placed_ns = static_cast<double>(sync->ns + 10'000'000) + frames * 1e9 / 44100.0;
    worst_ms = std::max(worst_ms, std::fabs(static_cast<double>(a.ns) - placed_ns) / 1e6);
  }
  return worst_ms;
}

std::string seconds_text(const std::vector<SecondOfCache>& seconds) {
  std::string text;
  for (const SecondOfCache& s : seconds) {
    text += " " + std::to_string(s.level) + "/" + std::to_string(s.late) + "/" + std::to_string(s.resets);
  }
  return text;
}

// The captured sink suspended (its monitor delivers nothing meanwhile) for
// 0.1, 0.3, 0.5 and 4 s in turn, 12 s apart: gaps the sender's clock would
// stay late after for good, and one long enough for it to give up what the
// receiver can no longer play. After each the cache is primed again and the
// clock restarts with it. From 5 s after the sink resumed every second is
// judged by judge_second_after_suspend: the cache within its band, which
// comes from the target alone, and the sender not late for good. The
// program's level before the suspends is no yardstick: a starved host kept
// it at 38 % of the target once, where a re-prime that rebuilt 40 % of the
// cushion would have passed. A second that misses is the host's only where
// the host stood still around it, and the message names it so; the late
// sends and the host's load before the suspends are printed beside.
constexpr std::chrono::milliseconds kSuspends[] = {100ms, 300ms, 500ms, 4000ms};

// A cache held at the wrong level after each re-prime, planted by the test
// in the running program: once the sender has taken the packet that restarts
// its clock after a re-prime and the rate control has had its first windows
// to measure the level (6 s), the restarted clock is moved by the audio the
// cache holds beyond `kept_frames`, and again every second until the next
// re-prime, so the cache stands at `kept_frames` whatever the program wins
// back. Moved earlier (a re-prime that keeps too little), the sender owes
// that much at once and takes it from the cache at its catch-up pace (a
// capture never delivers faster than real time); the program's own figures
// see little amiss: its level counts packets taken ahead of its pull clock
// as audio still there. Moved at once, the program finds the cushion lost
// while it measures and primes again. Moved later (a cache held too full),
// the sender waits while the capture fills the cache: latency the governor
// trims, and the plant puts back.
class PlantedLevel {
 public:
  explicit PlantedLevel(uint64_t kept_frames) : kept_frames_(kept_frames), thread_([this] { run(); }) {}
  ~PlantedLevel() {
    done_.store(true);
    thread_.join();
  }
  PlantedLevel(const PlantedLevel&) = delete;
  PlantedLevel& operator=(const PlantedLevel&) = delete;
  [[nodiscard]] uint64_t planted() const { return planted_.load(); }

 private:
  void run() {
    uint64_t seen = 0;
    std::optional<std::chrono::steady_clock::time_point> due;
    while (!done_.load()) {
      std::this_thread::sleep_for(1ms);
      std::lock_guard<std::mutex> active(g_active_stream_handle.mutex);
      StreamHandle* h = g_active_stream_handle.handle;
      if (h == nullptr) continue;
      std::lock_guard<std::mutex> lock(h->mutex);
      if (seen == 0) seen = h->live_cache_reprimes + 1;  // the re-primes from now on
      const bool restart_queued =
          h->clock_restart_on_next_packet ||
          std::any_of(h->packet_queue.begin(), h->packet_queue.end(), [](const auto& p) { return p.restarts_clock; });
      if (restart_queued) continue;
      if (h->live_cache_reprimes >= seen) {
        // A re-prime's restart was taken: the first move 6 s on.
        seen = h->live_cache_reprimes + 1;
        due = std::chrono::steady_clock::now() + 6s;
        planted_.fetch_add(1);
      }
      if (!due || std::chrono::steady_clock::now() < *due) continue;
      const double beyond_frames =
          static_cast<double>(h->live.ddr_cache_frames.load()) - static_cast<double>(kept_frames_);
      const auto shift_ns = static_cast<int64_t>(beyond_frames * 1e9 / 44100.0);
      h->pacing.anchor_ns -= shift_ns;
      h->pacing.next_deadline_ns -= shift_ns;
      h->pacing.catch_up_next_ns -= shift_ns;
      *due += 1s;
    }
  }

  uint64_t kept_frames_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> planted_{0};
  std::thread thread_;
};

// The level a planted fault holds, as a share of the target: a re-prime that
// keeps too little leaves 30 % of it, which the cache's published level reads
// as about 40 % (the sender's queue refills from it as the sender catches up,
// a packet at a time); a cache held too full, twice the target, a third above
// the governor's soft mark (one and a half times the target).
enum class Plant { None, KeepsTooLittle, HeldTooFull };
constexpr double planted_share(Plant plant) { return plant == Plant::KeepsTooLittle ? 0.3 : 2.0; }

// Runs a loopback session on a null sink, suspends the sink for each of
// `suspends` in turn, watches `seconds_after` seconds after each resume and
// judges each from the fifth on; with a `plant`, every re-prime leaves the
// cache at the wrong level (PlantedLevel).
void expect_the_cushion_back_after_suspends(std::span<const std::chrono::milliseconds> suspends, int seconds_after,
                                            Plant plant) {
  const duv_test::NullSinkSpec sink{"out44", "s16le", 44100, 2, ""};
  duv_test::PulseTestDaemon daemon({sink});
  ASSERT_TRUE(daemon.ready()) << duv_test::read_file_text(daemon.dir() / "daemon.log");
  const auto raw = duv_test::write_sine_raw(daemon.dir(), 440.0, 0.5, sink.rate, 120.0, "tone");
  const auto player = daemon.play_raw(sink.name, raw, sink.rate);
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::WasapiLoopback);
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1632);
  // Ten seconds of packets at the receiver; a loaded machine may take half a minute to start.
  ASSERT_TRUE(duv_test::wait_until([&] { return emulator.events({"\"event\": \"rtp\""}).size() >= 1250; }, 60s))
      << emulator.events({"\"event\": \"rtp\""}).size() << " packets; " << duv_test::active_stream_starvation_report();
  const std::vector<SecondOfCache> before = watch_seconds(8);
  std::optional<PlantedLevel> planted_level;
  if (plant != Plant::None) {
    planted_level.emplace(
        static_cast<uint64_t>(planted_share(plant) * static_cast<double>(active_live_figures().target)));
  }
  struct AfterSuspend {
    std::vector<SecondOfCache> seconds;
    uint64_t reprimes = 0;  // the cache's re-primes it brought
  };
  std::vector<AfterSuspend> afters;
  for (const std::chrono::milliseconds suspend : suspends) {
    const uint64_t reprimes = active_live_figures().reprimes;
    const duv_test::ChildResult suspended = daemon.pactl({"suspend-sink", sink.name, "1"});
    std::this_thread::sleep_for(suspend);
    const duv_test::ChildResult resumed = daemon.pactl({"suspend-sink", sink.name, "0"});
    ASSERT_EQ(suspended.exit_code, 0) << suspended.stderr_text << suspended.deadline_note;
    ASSERT_EQ(resumed.exit_code, 0) << resumed.stderr_text << resumed.deadline_note;
    AfterSuspend after{watch_seconds(seconds_after), 0};
    after.reprimes = active_live_figures().reprimes - reprimes;
    afters.push_back(std::move(after));
  }
  const uint64_t planted = planted_level ? planted_level->planted() : 0;
  planted_level.reset();
  const LiveFigures end = active_live_figures();
  const std::string starvation = duv_test::active_stream_starvation_report();
  request_stop(StopSource::UserButton, "test_user_stop");
  EXPECT_TRUE(worker.finish(15s));
  ASSERT_TRUE(end.running);
  // The time-sync stamps stay true across the restarted clock: a receiver
  // plays each packet where they place it, which its half second of latency
  // would no longer cover for a packet seconds off. A packet may arrive off
  // its place by as much as the sender sent it late (a starved host), and
  // a little more, and by the longest stall of the whole host.
  const double stamp_error_ms = worst_stamp_error_after_gap_ms(emulator);
  std::string context = "level/late/resets a second before:" + seconds_text(before);
  for (size_t k = 0; k < afters.size(); ++k) {
    context += "; after " + std::to_string(suspends[k].count()) + " ms (" + std::to_string(afters[k].reprimes) +
               " re-primes):" + seconds_text(afters[k].seconds);
  }
  context += "; target " + std::to_string(end.target) + "; " + starvation + "; " +
             duv_test::host_stalls_text(before.front().from_ns, afters.back().seconds.back().to_ns);
  if (plant != Plant::None) {
    context += std::string("; a cache held ") + (plant == Plant::KeepsTooLittle ? "too low" : "too full") +
               " planted after " + std::to_string(planted) + " re-primes";
  }
  const CushionBand band = cushion_band(end.target, end.soft_high);
  std::string excused;  // the seconds the host's stalls explain
  for (size_t k = 0; k < afters.size(); ++k) {
    const std::vector<SecondOfCache>& after = afters[k].seconds;
    const std::string which = std::to_string(suspends[k].count()) + " ms suspend: second ";
    uint64_t resets_after = 0;
    for (size_t s = 0; s < after.size(); ++s) {
      const HostInSecond host{duv_test::host_stalled_ns(after[s].from_ns - 1'000'000'000, after[s].to_ns)};
      // The clock gives the gap up with the first packets after it, within a
      // second or two; a stall of the host's beyond the latency makes it
      // give that up.
      if (s >= 2 && host.stalled_ns == 0) resets_after += after[s].resets;
      if (s < 5) continue;
      const SecondVerdict verdict = judge_second_after_suspend(after[s], band, host);
      EXPECT_EQ(verdict.program, "") << "the program's fault: " << which << s << " after the sink resumed; " << context;
      if (!verdict.host.empty()) excused += " " + which + std::to_string(s) + ":" + verdict.host;
    }
    EXPECT_EQ(resets_after, 0u) << "the program's fault: " << which << "resets; " << context;
    EXPECT_GE(afters[k].reprimes, 1u) << "the program's fault: " << which << "re-primes; " << context;
  }
  // A host that stood still froze the receiver with the sender: it stamps
  // what arrived meanwhile as late as the stall, which is the host's.
  const int64_t longest_stall_ns =
      duv_test::longest_host_stall_ns(before.front().from_ns, afters.back().seconds.back().to_ns);
  EXPECT_LT(stamp_error_ms, static_cast<double>(end.worst_late_us) / 1000.0 + 100.0 +
                                static_cast<double>(longest_stall_ns) / 1e6)
      << "the program's fault: " << context;
  // The floor the judge took from the program's own level before the
  // suspends, for the record: a starved host or a stall there lowered it.
  uint64_t lowest_before = end.target;
  for (const SecondOfCache& s : before) lowest_before = std::min(lowest_before, s.level);
  const double margin = 0.25 * static_cast<double>(end.target);
  const double former_floor = std::max(3.0 * 352.0, std::min(band.lowest, static_cast<double>(lowest_before) - margin));
  std::printf("[ suspend ] %llu re-primes, packets after the longest gap at most %.1f ms off their time-sync stamps; "
              "band %.0f..%.0f (the floor from the level before the suspends would have been %.0f); the host's, "
              "excused:%s; %s\n",
              static_cast<unsigned long long>(end.reprimes), stamp_error_ms, band.lowest, band.highest, former_floor,
              excused.empty() ? " none" : excused.c_str(), context.c_str());
}

TEST(PlaybackWorkerCaptureConcurrency, ASuspendedCapturedSinkGetsItsCushionBack) {
  expect_the_cushion_back_after_suspends(kSuspends, 12, Plant::None);
}

// The judge's rows on a disturbed host: the test run sound and with each
// planted fault, each a child of the test below; one suspend, the longest,
// watched for 18 s (a stall's own re-prime may come seconds after the
// resume), keeps them to some 45 s each.
constexpr std::chrono::milliseconds kDisturbedSuspends[] = {4000ms};
constexpr int kDisturbedSecondsAfter = 18;

TEST(PlaybackWorkerCaptureConcurrency, DISABLED_ASuspendedCapturedSinkOnADisturbedHost) {
  expect_the_cushion_back_after_suspends(kDisturbedSuspends, kDisturbedSecondsAfter, Plant::None);
}

TEST(PlaybackWorkerCaptureConcurrency, DISABLED_ACacheKeptTooLowOnADisturbedHost) {
  expect_the_cushion_back_after_suspends(kDisturbedSuspends, kDisturbedSecondsAfter, Plant::KeepsTooLittle);
}

TEST(PlaybackWorkerCaptureConcurrency, DISABLED_ACacheHeldTooFullOnADisturbedHost) {
  expect_the_cushion_back_after_suspends(kDisturbedSuspends, kDisturbedSecondsAfter, Plant::HeldTooFull);
}

// What the suspended-sink judge excuses cannot hide a cache held at the
// wrong level (PlantedLevel), too low or too full: under stalls of the whole
// host (the whole test frozen for 0.1 to 1.2 s about every 6 s, a fixed
// draw) and beside a busy program on each of two cores (the child kept on
// those two, as many as ctest counts the row for), the sound program passes
// and each planted fault fails as the program's, on the level it plants.
enum class Disturbance { HostStalls, BusyPrograms };

struct DisturbedRow {
  const char* name;
  const char* test;
  Disturbance host;
  const char* fault;  // what the judge names for the planted fault; none for the sound program
};

class SuspendedSinkOnADisturbedHost : public testing::TestWithParam<DisturbedRow> {};

// A planted fault shows from some 8 s after each re-prime, and a stall past
// the receiver's latency primes the cache again, so one draw of stalls can
// excuse every second it shows in: a fault row runs again under the next
// draw, three at most, until the judge names the program's fault (beside
// busy programs each run is a draw of the scheduler's). The sound row has one
// draw and must pass it.
constexpr const char* kStallSeeds[] = {"7", "11", "13"};

// The child's run, and how many busy programs ran beside it.
struct DisturbedRun {
  duv_test::ChildResult child;
  size_t busy = 0;
};

DisturbedRun run_disturbed(const char* test, Disturbance host, const char* seed) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> argv = {self.string(), "--gtest_also_run_disabled_tests",
                                   std::string("--gtest_filter=PlaybackWorkerCaptureConcurrency.") + test};
  if (host == Disturbance::HostStalls) {
    argv.insert(argv.begin(), {std::string(DUV_SOURCE_DIR) + "/tests/tools/with_host_stalls", "--every", "6",
                               "--longest", "1.2", "--seed", seed, "--"});
    return {duv_test::run_child(argv, 240s), 0};
  }
  // The first two cores this thread may use: the child inherits them, and a
  // busy program spins on each.
  cpu_set_t allowed, two;
  CPU_ZERO(&allowed);
  CPU_ZERO(&two);
  pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed);
  std::vector<std::unique_ptr<duv_test::Spinners>> busy;
  size_t spinning = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &two);
    busy.push_back(std::make_unique<duv_test::Spinners>(duv_test::Load::OtherPrograms, 1, cpu));
    spinning += busy.back()->spinning();
  }
  pthread_setaffinity_np(pthread_self(), sizeof two, &two);
  DisturbedRun run{duv_test::run_child(argv, 240s), spinning};
  pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
  run.busy = spinning == static_cast<size_t>(CPU_COUNT(&two)) ? spinning : 0;
  return run;
}

std::string run_text(const duv_test::ChildResult& run) {
  return "exit " + std::to_string(run.exit_code) + "; " + run.deadline_note + run.stdout_text + run.stderr_text;
}

TEST_P(SuspendedSinkOnADisturbedHost, TheJudgeExcusesOnlyWhatTheHostExplains) {
  const DisturbedRow& row = GetParam();
  std::string escaped_draws, escaped;  // the draws the fault passed under, and what they printed
  for (size_t k = 0; k < std::size(kStallSeeds); ++k) {
    const DisturbedRun run = run_disturbed(row.test, row.host, kStallSeeds[k]);
    std::cout << run.child.stdout_text << run.child.stderr_text;
    if (row.host == Disturbance::BusyPrograms) {
      ASSERT_GT(run.busy, 0u) << "the busy programs did not all start; " << run_text(run.child);
    }
    const bool passed =
        run.child.exit_code == 0 && run.child.stdout_text.find("[  PASSED  ] 1 test") != std::string::npos;
    if (row.fault == nullptr) {
      EXPECT_TRUE(passed) << run_text(run.child);
      return;
    }
    const std::string draw = std::to_string(k + 1) + (row.host == Disturbance::HostStalls
                                                          ? std::string(" (stalls of seed ") + kStallSeeds[k] + ")"
                                                          : std::string());
    if (!passed) {
      // A draw that failed otherwise than on the planted level (a daemon
      // that never came up, a child killed at its deadline, another of
      // the judge's findings) tells nothing of the fault: the row fails.
      const bool caught = run.child.stdout_text.find("the program's fault: ") != std::string::npos &&
                          run.child.stdout_text.find(row.fault) != std::string::npos;
      ASSERT_TRUE(caught) << "draw " << draw << " failed without naming the planted level (" << row.fault
                          << "); " << run_text(run.child);
      std::printf("[ fault row ] %s caught in draw %s; passed unseen in draws:%s\n", row.name, draw.c_str(),
                  escaped_draws.empty() ? " none" : escaped_draws.c_str());
      return;
    }
    escaped_draws += " " + draw;
    escaped += "; draw " + draw + ": " + run_text(run.child);
  }
  ADD_FAILURE() << "the planted fault passed in every draw" << escaped;
}

constexpr const char* kTooLow = "below the band";
constexpr const char* kTooFull = "above the band";

INSTANTIATE_TEST_SUITE_P(
    Rows, SuspendedSinkOnADisturbedHost,
    testing::Values(
        DisturbedRow{"sound_under_stalls", "DISABLED_ASuspendedCapturedSinkOnADisturbedHost", Disturbance::HostStalls,
                     nullptr},
        DisturbedRow{"kept_too_low_under_stalls", "DISABLED_ACacheKeptTooLowOnADisturbedHost",
                     Disturbance::HostStalls, kTooLow},
        DisturbedRow{"held_too_full_under_stalls", "DISABLED_ACacheHeldTooFullOnADisturbedHost",
                     Disturbance::HostStalls, kTooFull},
        DisturbedRow{"sound_beside_busy_programs", "DISABLED_ASuspendedCapturedSinkOnADisturbedHost",
                     Disturbance::BusyPrograms, nullptr},
        DisturbedRow{"kept_too_low_beside_busy_programs", "DISABLED_ACacheKeptTooLowOnADisturbedHost",
                     Disturbance::BusyPrograms, kTooLow},
        DisturbedRow{"held_too_full_beside_busy_programs", "DISABLED_ACacheHeldTooFullOnADisturbedHost",
                     Disturbance::BusyPrograms, kTooFull}),
    [](const testing::TestParamInfo<DisturbedRow>& info) { return std::string(info.param.name); });

}  // namespace
