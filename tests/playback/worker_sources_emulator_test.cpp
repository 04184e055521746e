// The worker's sources through whole runs against the receiver emulator: an
// audio file that plays to its end (the receiver gets the file's audio, one
// last /feedback, then TEARDOWN), and a source that throws (the run ends
// faulted, cleans up and the next Play streams again).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "support/temp_dir_log_capture.h"
#include "support/pcm_likeness.h"
#include "playback/worker/tone_result_sink.h"
#include "support/audio_file_fixture.h"
#include "support/tone_judge.h"
#include "support/worker_emulator_support.h"

using namespace std::chrono_literals;
using duv_test::correlation;

namespace {

// Low sines of changing pitch per channel: no two stretches of it look alike
// within a window, so an alignment found is the true one; low enough that the
// stream's slight resampling keeps each window's likeness.
bool make_music_file(const std::filesystem::path& path, double seconds) {
  return duv_test::run_child({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "aevalsrc=0.3*sin(2*PI*110*t)+0.2*sin(2*PI*(90+40*t)*t)|0.35*sin(2*PI*170*t)+0.1*sin(2*PI*(60+25*t)*t):"
                              "s=44100:d=" + std::to_string(seconds),
                              "-c:a", "pcm_s16le", path.string()},
                             std::chrono::seconds(60))
             .exit_code == 0;
}

// The stream's rate control resamples by a fraction of a per cent, so the
// received audio is compared with the reference window by window (23 ms),
// each at its best offset near where the window before it was found: a gap,
// a repeat or a wrong order moves the offset out of reach or breaks the
// likeness. The last window ends on the reference's last frame, so the file's
// very end is judged too. Returns the lowest likeness over the windows (both
// channels), 0 when a window is missing.
double worst_window_likeness(const std::vector<int16_t>& received, const std::vector<int16_t>& reference) {
  constexpr uint64_t kWindow = 1024;
  constexpr int64_t kDrift = 30;  // frames a window may move against the one before
  const uint64_t received_frames = received.size() / 2;
  const uint64_t reference_frames = reference.size() / 2;
  std::vector<uint64_t> starts;
  for (uint64_t from = 0; from + kWindow <= reference_frames; from += kWindow) starts.push_back(from);
  if (reference_frames % kWindow != 0 && reference_frames >= kWindow) starts.push_back(reference_frames - kWindow);
  int64_t expected = -1;  // where the next window should start in the received audio
  double worst = 1.0;
  for (size_t w = 0; w < starts.size(); ++w) {
    const int64_t low = expected < 0 ? 0 : expected - kDrift;
    const int64_t high = expected < 0 ? static_cast<int64_t>(kWindow) * 40 : expected + kDrift;
    double best = 0.0;
    int64_t best_at = -1;
    for (int64_t at = std::max<int64_t>(low, 0); at <= high; ++at) {
      if (static_cast<uint64_t>(at) + kWindow > received_frames) break;
      const double c = correlation(received, static_cast<uint64_t>(at), reference, starts[w], kWindow, 0);
      if (c > best) best = c, best_at = at;
    }
    if (best_at < 0) return 0.0;
    const double right = correlation(received, static_cast<uint64_t>(best_at), reference, starts[w], kWindow, 1);
    worst = std::min({worst, best, right});
    if (w + 1 < starts.size()) expected = best_at + static_cast<int64_t>(starts[w + 1] - starts[w]);
  }
  return worst;
}

size_t index_of_last(const std::vector<std::string>& lines, const std::string& fragment) {
  for (size_t i = lines.size(); i-- > 0;) {
    if (lines[i].find(fragment) != std::string::npos) return i;
  }
  return SIZE_MAX;
}

TEST(PlaybackWorkerConcurrency, AFilePlayedToItsEndArrivesInOrderThenOneLastFeedbackThenTeardown) {
  const duv_test::ScopedTempCwd dir;
  const std::filesystem::path file = dir.path() / "music.wav";
  ASSERT_TRUE(make_music_file(file, 3.0));
  const std::vector<int16_t> reference = audio_fixture::ffmpeg_cli_decode(file);
  ASSERT_EQ(reference.size(), 2u * 132300u);
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::AudioFile, file.string());
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1621);
  ASSERT_TRUE(worker.finish(40s));
  EXPECT_EQ(g_stop_source_record.stop_requested, false) << "a natural end records no stop";

  const ffmpeg_alac::DecodeResult decoded = playback_test::decode_received_audio(emulator);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  // FFmpeg's own decode of the file is the judge: the receiver heard all of
  // it, in order, without a gap.
  EXPECT_GT(worst_window_likeness(decoded.pcm, reference), 0.98);

  std::vector<std::string> lines;
  {
    std::ifstream in(emulator.log_path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const size_t teardown = index_of_last(lines, "\"event\": \"teardown\"");
  const size_t last_feedback = index_of_last(lines, "\"event\": \"feedback\"");
  ASSERT_NE(teardown, SIZE_MAX);
  ASSERT_NE(last_feedback, SIZE_MAX);
  EXPECT_LT(last_feedback, teardown);
  EXPECT_GE(emulator.events({"\"event\": \"feedback\""}).size(), 2u) << "the first and the last /feedback";
  EXPECT_FALSE(g_state.playback_active.load());
}

TEST(PlaybackWorkerConcurrency, ABufferedFileSessionCarriesTheFileToTheReceiverAndEndsByItself) {
  const duv_test::ScopedTempCwd dir;
  const std::filesystem::path file = dir.path() / "music.wav";
  ASSERT_TRUE(make_music_file(file, 3.0));
  const std::vector<int16_t> reference = audio_fixture::ffmpeg_cli_decode(file);
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::AudioFile, file.string(), false, 103);
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1624);
  ASSERT_TRUE(worker.finish(40s));
  playback_test::write_play_settings(SourceKind::TestTone);  // back to realtime for the tests that follow
  const auto setup2 = emulator.events({"\"event\": \"setup2\""});
  ASSERT_FALSE(setup2.empty());
  EXPECT_NE(setup2.back().find("\"stream_type\": 103"), std::string::npos) << setup2.back().substr(0, 300);
  const ffmpeg_alac::DecodeResult decoded = playback_test::decode_received_audio(emulator);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_GT(worst_window_likeness(decoded.pcm, reference), 0.98);
  EXPECT_EQ(emulator.wait_events({"\"event\": \"teardown\""}).size(), 1u);
  EXPECT_FALSE(g_state.playback_active.load());
}

// With the opt-in decode before SETUP the first session plays that decode:
// the file is read once, not a second time after RECORD.
TEST(PlaybackWorkerConcurrency, WithTheDecodeBeforeSetupTheFileIsDecodedOnceAndPlaysWhole) {
  const duv_test::ScopedTempCwd dir;
  const std::filesystem::path file = dir.path() / "music.wav";
  ASSERT_TRUE(make_music_file(file, 1.5));
  const std::vector<int16_t> reference = audio_fixture::ffmpeg_cli_decode(file);
  const duv_test::ScopedEnv opt_in("DUVURAV_WIP016E_ENABLE_LEGACY_FILE_PREDECODE_BEFORE_RECORD", "1");
  const duv_test::TempDirLogCapture log;
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::AudioFile, file.string());
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1625);
  ASSERT_TRUE(worker.finish(40s));
  playback_test::write_play_settings(SourceKind::TestTone);
  EXPECT_EQ(log.lines_with("WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_READY: frames=66150").size(), 1u);
  EXPECT_EQ(log.lines_with("Read 44.1 kHz stereo PCM16 WAV directly: frames=66150").size(), 1u);
  EXPECT_EQ(log.lines_with("FILE_SOURCE_PACED_BEGIN: total_frames=66150").size(), 1u);
  const ffmpeg_alac::DecodeResult decoded = playback_test::decode_received_audio(emulator);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_GT(worst_window_likeness(decoded.pcm, reference), 0.98);
}

void throwing_presenter(const std::string&) { throw std::runtime_error("tone presenter failed"); }

TEST(PlaybackWorkerConcurrency, ASourceThatThrowsEndsTheRunFaultedAndTheNextPlayStreamsAgain) {
  const duv_test::TempDirLogCapture log;
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::TestTone);
  set_tone_result_sink(&throwing_presenter);
  {
    playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1622);
    ASSERT_GE(playback_test::wait_rtp_count(emulator, 50, 30s), 50u);
    request_stop(StopSource::UserButton, "test_user_stop");  // the tone ends and its report throws
    ASSERT_TRUE(worker.finish(15s));
  }
  set_tone_result_sink(nullptr);
  EXPECT_EQ(log.lines_with("zeVAdez PLAYBACK_CPP_EXCEPTION: tone presenter failed").size(), 1u);
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_EQ(g_active_session_id.load(), 0u);
  {
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    EXPECT_EQ(g_state.control_session.client, nullptr);
    EXPECT_EQ(g_state.control_session.control_socket_borrower, nullptr);
  }

  const size_t before = emulator.events({"\"event\": \"rtp\""}).size();
  playback_test::WorkerRunner next(playback_test::emulator_address(emulator), 1623);
  EXPECT_GE(playback_test::wait_rtp_count(emulator, before + 50, 30s), before + 50);
  request_stop(StopSource::UserButton, "test_user_stop");
  ASSERT_TRUE(next.finish(15s));
  EXPECT_FALSE(g_state.playback_active.load());
}

}  // namespace
