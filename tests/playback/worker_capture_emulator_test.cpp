// A loopback-capture session through a whole worker run: a tone played into a
// PulseAudio null sink by pacat is captured on the worker thread and reaches
// the receiver emulator, where FFmpeg's decoder hears it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sources/pulse_test_daemon.h"
#include "support/spectrum.h"
#include "support/starvation_report.h"
#include "tone_judge_support.h"
#include "worker_emulator_support.h"

using namespace std::chrono_literals;

namespace {

// Plays a 1 kHz tone at half scale into the test daemon's only sink, runs a
// loopback session until the receiver has `packets` RTP packets, stops it
// by the user's button and returns what FFmpeg decodes from the receiver.
ffmpeg_alac::DecodeResult captured_tone_at_receiver(const duv_test::NullSinkSpec& sink, uint64_t packets,
                                                    double seconds) {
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
  request_stop(StopSource::UserButton, "test_user_stop");
  EXPECT_TRUE(worker.finish(15s));
  EXPECT_EQ(emulator.wait_events({"\"event\": \"teardown\""}).size(), 1u);
  return playback_test::decode_received_audio(emulator);
}

TEST(PlaybackWorkerCaptureConcurrency, AToneIntoTheCapturedOutputReachesTheReceiver) {
  const ffmpeg_alac::DecodeResult decoded = captured_tone_at_receiver({"out44", "s16le", 44100, 2, ""}, 500, 20.0);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  const playback_test::ToneJudgement tone = playback_test::judge_tone(decoded.pcm);
  EXPECT_GE(tone.tone_frames, 44100u);
  EXPECT_NEAR(tone.frequency_hz, 1000.0, 15.0) << duv_test::host_load_text();
  EXPECT_NEAR(tone.peak, 16384, 800);
  // No continuity check: a live capture on a loaded machine may miss a few
  // milliseconds of the sink, which it cannot make up later.
}

// A 48 kHz output, whose packets the sound server hands over in varying
// sizes, captured through the streaming converter and the live cache's
// kernel: what FFmpeg decodes from the receiver over a minute is the tone at
// its pitch, with nothing else above -90 dBFS. The sound server renders the
// sink on the same machine: starved of the processor it renders less than the
// sink's rate, which no sender can make up, so this test runs alone.
TEST(PlaybackWorkerCaptureConcurrency, A48KhzOutputArrivesAtPitchAndCleanRunAlone) {
  const ffmpeg_alac::DecodeResult decoded = captured_tone_at_receiver({"out48", "float32le", 48000, 2, ""}, 7700, 80.0);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  std::vector<double> left;
  for (size_t i = 0; i < decoded.pcm.size(); i += 2) left.push_back(decoded.pcm[i] / 32768.0);
  const auto first = std::find_if(left.begin(), left.end(), [](double v) { return std::fabs(v) > 0.1; });
  ASSERT_GT(left.end() - first, 60 * 44100) << "not a minute of the tone";
  // From the first second on, leaving out the last half second (the stop).
  const std::vector<double> steady(first + 44100, left.end() - 22050);
  const std::string load = "load " + duv_test::read_file_text("/proc/loadavg");
  const double pitch = duv_test::zero_crossing_frequency(steady, 44100);
  EXPECT_NEAR(pitch, 1000.0, 0.2) << load;
  const duv_test::SpurReport spurs = duv_test::measure_spurs(steady, 44100, 1000.0, 30.0);
  EXPECT_NEAR(spurs.tone_dbfs, 20.0 * std::log10(0.5), 0.5) << load;
  EXPECT_LT(spurs.worst_dbfs, -90.0) << "at " << spurs.worst_hz << " Hz; " << load;
  std::printf("48 kHz capture at the receiver: %.4f Hz over %.1f s, worst spur %.1f dBFS at %.0f Hz\n", pitch,
              static_cast<double>(steady.size()) / 44100.0, spurs.worst_dbfs, spurs.worst_hz);
}

}  // namespace
