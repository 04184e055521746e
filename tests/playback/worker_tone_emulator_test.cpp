// The test tone through a whole worker run against the receiver emulator:
// connect, SETUP/RECORD, the stream, a user stop, the report and TEARDOWN.
// FFmpeg decodes what the emulator received; every frame is the tone.
#include <gtest/gtest.h>

#include "playback/worker/tone_result_sink.h"
#include "support/starvation_report.h"
#include "support/tone_judge.h"
#include "support/worker_emulator_support.h"

using namespace std::chrono_literals;

namespace {

TEST(PlaybackWorkerConcurrency, AToneStoppedAfterTenSecondsReachesTheReceiverAndReportsTheUserStop) {
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::TestTone);
  set_tone_result_sink(&playback_test::ToneResultCatcher::sink);
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1601);
  ASSERT_GE(playback_test::wait_rtp_count(emulator, 1253, 40s), 1253u) << "ten seconds of audio never arrived";
  const auto stop_at = std::chrono::steady_clock::now();
  request_stop(StopSource::UserButton, "test_user_stop");
  ASSERT_TRUE(worker.finish(15s));
  const auto stop_time = std::chrono::steady_clock::now() - stop_at;
  set_tone_result_sink(nullptr);
  // A user stop closes the stream without a play-out delay; the rest is the threads' slices.
  EXPECT_LT(stop_time, 6s);
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_EQ(g_active_session_id.load(), 0u);

  const std::string report = playback_test::ToneResultCatcher::taken();
  EXPECT_NE(report.find("INTERRUPTED_BY_USER_BEFORE_100S"), std::string::npos) << report;
  EXPECT_EQ(emulator.wait_events({"\"event\": \"teardown\""}).size(), 1u);
  EXPECT_GE(emulator.events({"\"event\": \"feedback\""}).size(), 1u);

  const ffmpeg_alac::DecodeResult decoded = playback_test::decode_received_audio(emulator);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  const playback_test::ToneJudgement tone = playback_test::judge_tone(decoded.pcm);
  // At least ten seconds of an unbroken 1 kHz sine at -6 dBFS on both channels.
  EXPECT_GE(tone.tone_frames, 441000u);
  // The stream's rate control may stretch the audio by up to about a per cent.
  EXPECT_NEAR(tone.frequency_hz, 1000.0, 15.0) << duv_test::host_load_text();
  EXPECT_NEAR(tone.peak, playback_test::kTonePeak, 40);
  EXPECT_NEAR(tone.rms, playback_test::kToneRms, 0.002);
  EXPECT_LE(tone.max_step, playback_test::kToneMaxStep)
      << playback_test::received_sequence_text(emulator, tone.max_step_frame) << "; " << duv_test::host_load_text();
  EXPECT_TRUE(tone.channels_equal);
}

}  // namespace
