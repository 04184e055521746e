// The whole 100-second test tone through a worker run against the receiver
// emulator: 4,410,000 tone frames in 12529 packets, every one received in
// sequence, FFmpeg hears 1 kHz at -6 dBFS throughout, the report passes; on
// a host that starves the tone's producer or stalls, only the packets its
// wait for a core or the stalls explain are missing, and the report says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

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

uint16_t sequence_number(const std::string& line) {
  return static_cast<uint16_t>(playback_test::json_unsigned(line, "seq"));
}

TEST(PlaybackWorkerFullRun, TheFullToneArrivesEveryPacketInSequenceAndPasses) {
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::TestTone);
  set_tone_result_sink(&playback_test::ToneResultCatcher::sink);
  const int64_t from = duv_test::host_stall_clock_ns();
  const duv_test::StreamJumpWatch watch;
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1641);
  // The tone is made on the worker thread, a profile's lead (60 ms) ahead of
  // the sender: a pause of that thread longer than the lead leaves the sender
  // nothing to send, and it gives up that time rather than rush the receiver.
  duv_test::ThreadTimer producer(worker.thread_id());
  producer.start();
  ASSERT_TRUE(worker.finish(300s));
  const duv_test::ThreadFigures run = producer.end();
  const int64_t to = duv_test::host_stall_clock_ns();
  set_tone_result_sink(nullptr);
  const std::string report = playback_test::ToneResultCatcher::taken();
  EXPECT_NE(report.find("4410000"), std::string::npos) << report;
  EXPECT_EQ(emulator.wait_events({"\"event\": \"teardown\""}).size(), 1u);

  const auto rtp = emulator.events({"\"event\": \"rtp\"", "\"decrypted\": true"});
  ASSERT_FALSE(rtp.empty());
  EXPECT_EQ(playback_test::json_unsigned(rtp.back(), "socket_drops"), 0u) << "the emulator was starved";
  // Every packet that left is in sequence from the first: no loss, no
  // reordering on the way. The run ends at most 8 s after the tone's last
  // block was made: a sender that gave up more time than that leaves the
  // last packets unsent, and the time given up is at most what the producer
  // stood without a core. A host that froze every thread made the sender
  // give up the audio it could no longer send in time, at most as long as
  // it was frozen. The producer's wait counts outside the stalls, so that a
  // moment counts once. On a host that keeps its cores, every packet.
  const std::chrono::milliseconds packet_time(8);
  const auto stalled = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(duv_test::host_stalled_ns(from, to)));
  const std::chrono::milliseconds given_up_allowance = std::max(run.ready - 8000ms, 0ms) + stalled;
  const size_t missing = rtp.size() < 12529 ? 12529 - rtp.size() : 0;
  EXPECT_LE(missing * packet_time, given_up_allowance)
      << rtp.size() << " of 12529 packets; the producer thread ran " << duv_test::figures_text(run) << "; "
      << duv_test::host_stalls_text(from, to) << "; " << duv_test::stream_jumps_text(watch.jumps(), from) << "; "
      << report << "\n" << duv_test::host_load_text();
  if (missing == 0) {
    EXPECT_NE(report.find("verdict=PASS"), std::string::npos) << report;
  } else {
    EXPECT_NE(report.find("transport_drained=false"), std::string::npos) << "the report hid the missing packets\n"
                                                                       << report;
  }
  std::cout << "[ measured ] " << rtp.size() << " of 12529 packets; the producer thread over the run: "
            << duv_test::figures_text(run) << "; " << duv_test::host_stalls_text(from, to) << "\n";
  for (size_t i = 1; i < rtp.size(); ++i) {
    ASSERT_EQ(sequence_number(rtp[i]), static_cast<uint16_t>(sequence_number(rtp[i - 1]) + 1)) << i;
  }
  const ffmpeg_alac::DecodeResult decoded = playback_test::decode_received_audio(emulator);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  const playback_test::ToneJudgement tone = playback_test::judge_tone(decoded.pcm);
  // The tone frames of every packet that left, allowing for the stream's slight resampling.
  EXPECT_GE(tone.tone_frames, std::min<uint64_t>(4410000, rtp.size() * 352) * 99 / 100);
  EXPECT_NEAR(tone.frequency_hz, 1000.0, 15.0)
      << duv_test::host_stalls_text(from, to) << "; " << duv_test::host_load_text();
  EXPECT_NEAR(tone.peak, playback_test::kTonePeak, 40);
  EXPECT_NEAR(tone.rms, playback_test::kToneRms, 0.002);
  // Unbroken but where the sender gave up audio its clock could no longer
  // send in time because the host stalled or starved the producer.
  playback_test::expect_tone_unbroken_but_for_stalled_cuts(tone, emulator, watch, from, to, to, producer.starved(),
                                                           rtp_frames_in_ns(run.waited / 1ns));
  EXPECT_TRUE(tone.channels_equal);
}

}  // namespace
