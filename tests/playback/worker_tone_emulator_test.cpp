// The test tone through a whole worker run against the receiver emulator:
// connect, SETUP/RECORD, the stream, a user stop, the report and TEARDOWN.
// FFmpeg decodes what the emulator received; every frame is the tone.
#include <gtest/gtest.h>

#include "playback/worker/tone_result_sink.h"
#include "rtp/rtp_pacing.h"
#include "support/host_stall_witness.h"
#include "support/starvation_report.h"
#include "support/stream_jump_watch.h"
#include "support/thread_timer.h"
#include "support/tone_judge.h"
#include "support/tone_stall_judge.h"
#include "support/worker_emulator_support.h"

using namespace std::chrono_literals;

namespace {

TEST(PlaybackWorkerConcurrency, AToneStoppedAfterTenSecondsReachesTheReceiverAndReportsTheUserStop) {
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::TestTone);
  set_tone_result_sink(&playback_test::ToneResultCatcher::sink);
  const int64_t from = duv_test::host_stall_clock_ns();
  const duv_test::StreamJumpWatch watch;
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1601);
  // The tone is made on the worker thread a little ahead of the sender: a
  // producer kept from its core longer than that lead leaves the sender
  // nothing to send, a cut in time the host, not the program, made.
  duv_test::ThreadTimer producer(worker.thread_id());
  producer.start();
  ASSERT_GE(playback_test::wait_rtp_count(emulator, 1253, 40s), 1253u) << "ten seconds of audio never arrived";
  const int64_t stop_at = duv_test::host_stall_clock_ns();
  request_stop(StopSource::UserButton, "test_user_stop");
  ASSERT_TRUE(worker.finish(15s));
  const duv_test::ThreadFigures produced = producer.end();
  const int64_t to = duv_test::host_stall_clock_ns();
  set_tone_result_sink(nullptr);
  // A user stop closes the stream without a play-out delay; the rest is the
  // threads' slices, and a host that froze them all meanwhile.
  EXPECT_LT(to - stop_at, 6'000'000'000 + duv_test::host_stalled_ns(stop_at, to))
      << "the stop took " << (to - stop_at) / 1'000'000 << " ms; " << duv_test::host_stalls_text(stop_at, to);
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
  EXPECT_NEAR(tone.frequency_hz, 1000.0, 15.0)
      << duv_test::host_stalls_text(from, to) << "; " << duv_test::host_load_text();
  EXPECT_NEAR(tone.peak, playback_test::kTonePeak, 40);
  EXPECT_NEAR(tone.rms, playback_test::kToneRms, 0.002);
  // Unbroken, in its samples and against the clock, but where the sender
  // gave up audio its clock could no longer send in time because the host
  // stalled or starved the producer.
  playback_test::expect_tone_unbroken_but_for_stalled_cuts(tone, emulator, watch, from, to, stop_at,
                                                           producer.starved(), rtp_frames_in_ns(produced.waited / 1ns));
  EXPECT_TRUE(tone.channels_equal);
}

}  // namespace
