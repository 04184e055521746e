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

// What FFmpeg decoded from the receiver, and how starved the sender was
// while it played (taken just before the user's stop).
struct CapturedRun {
  ffmpeg_alac::DecodeResult decoded;
  std::string starvation;
};

// Plays a 1 kHz tone at half scale into the test daemon's only sink, runs a
// loopback session until the receiver has `packets` RTP packets and stops it
// by the user's button.
CapturedRun captured_tone_at_receiver(const duv_test::NullSinkSpec& sink, uint64_t packets, double seconds) {
  duv_test::PulseTestDaemon daemon({sink});
  EXPECT_TRUE(daemon.ready()) << duv_test::read_file_text(daemon.dir() / "daemon.log");
  const auto raw = duv_test::write_sine_raw(daemon.dir(), 1000.0, 0.5, sink.rate, seconds, "tone");
  const auto player = daemon.play_raw(sink.name, raw, sink.rate);
  ReceiverEmulator emulator;
  EXPECT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::WasapiLoopback);
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1631);
  // The packets' own duration, and half a minute to start.
  const auto deadline = std::chrono::seconds(30 + packets * 352 / 44100);
  EXPECT_GE(playback_test::wait_rtp_count(emulator, packets, deadline), packets);
  CapturedRun run;
  {
    std::lock_guard<std::mutex> lock(g_active_stream_handle.mutex);
    run.starvation = g_active_stream_handle.handle != nullptr ? duv_test::starvation_report(*g_active_stream_handle.handle)
                                                              : duv_test::host_load_text();
  }
  request_stop(StopSource::UserButton, "test_user_stop");
  EXPECT_TRUE(worker.finish(15s));
  EXPECT_EQ(emulator.wait_events({"\"event\": \"teardown\""}).size(), 1u);
  run.decoded = playback_test::decode_received_audio(emulator);
  return run;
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

}  // namespace
