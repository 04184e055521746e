// A loopback-capture session through a whole worker run: a tone played into a
// PulseAudio null sink by pacat is captured on the worker thread and reaches
// the receiver emulator, where FFmpeg's decoder hears it.
#include <gtest/gtest.h>

#include "sources/pulse_test_daemon.h"
#include "support/starvation_report.h"
#include "tone_judge_support.h"
#include "worker_emulator_support.h"

using namespace std::chrono_literals;

namespace {

TEST(PlaybackWorkerCaptureConcurrency, AToneIntoTheCapturedOutputReachesTheReceiver) {
  duv_test::PulseTestDaemon daemon({{"out44", "s16le", 44100, 2, ""}});
  ASSERT_TRUE(daemon.ready()) << duv_test::read_file_text(daemon.dir() / "daemon.log");
  const auto raw = duv_test::write_sine_raw(daemon.dir(), 1000.0, 0.5, 44100, 20.0, "tone");
  const auto player = daemon.play_raw("out44", raw, 44100);
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::WasapiLoopback);
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1631);
  ASSERT_GE(playback_test::wait_rtp_count(emulator, 500, 40s), 500u);
  request_stop(StopSource::UserButton, "test_user_stop");
  ASSERT_TRUE(worker.finish(15s));

  const ffmpeg_alac::DecodeResult decoded = playback_test::decode_received_audio(emulator);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  const playback_test::ToneJudgement tone = playback_test::judge_tone(decoded.pcm);
  EXPECT_GE(tone.tone_frames, 44100u);
  EXPECT_NEAR(tone.frequency_hz, 1000.0, 15.0) << duv_test::host_load_text();
  EXPECT_NEAR(tone.peak, 16384, 800);
  // No continuity check: a live capture on a loaded machine may miss a few
  // milliseconds of the sink, which it cannot make up later.
  EXPECT_EQ(emulator.wait_events({"\"event\": \"teardown\""}).size(), 1u);
}

}  // namespace
