// The whole 100-second test tone through a worker run against the receiver
// emulator: 4,410,000 tone frames in 12529 packets, every one received in
// sequence, FFmpeg hears 1 kHz at -6 dBFS throughout, the report passes.
#include <gtest/gtest.h>

#include "playback/worker/tone_result_sink.h"
#include "support/starvation_report.h"
#include "support/tone_judge.h"
#include "support/worker_emulator_support.h"

using namespace std::chrono_literals;

namespace {

// The "seq" field of an emulator line (a plain search: thousands of long lines).
uint16_t sequence_number(const std::string& line) {
  const size_t at = line.find("\"seq\": ");
  return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoul(line.substr(at + 7, 6)));
}

TEST(PlaybackWorkerFullRun, TheFullToneArrivesEveryPacketInSequenceAndPasses) {
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::TestTone);
  set_tone_result_sink(&playback_test::ToneResultCatcher::sink);
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1641);
  ASSERT_TRUE(worker.finish(300s));
  set_tone_result_sink(nullptr);
  const std::string report = playback_test::ToneResultCatcher::taken();
  EXPECT_NE(report.find("PASS"), std::string::npos) << report;
  EXPECT_NE(report.find("4410000"), std::string::npos) << report;
  EXPECT_EQ(emulator.wait_events({"\"event\": \"teardown\""}).size(), 1u);

  const auto rtp = emulator.events({"\"event\": \"rtp\"", "\"decrypted\": true"});
  ASSERT_GE(rtp.size(), 12529u);
  // Every packet in sequence: no loss, no reordering on the way.
  for (size_t i = 1; i < rtp.size(); ++i) {
    ASSERT_EQ(sequence_number(rtp[i]), static_cast<uint16_t>(sequence_number(rtp[i - 1]) + 1)) << i;
  }
  const ffmpeg_alac::DecodeResult decoded = playback_test::decode_received_audio(emulator);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  const playback_test::ToneJudgement tone = playback_test::judge_tone(decoded.pcm);
  // All 4,410,000 tone frames, allowing for the stream's slight resampling.
  EXPECT_GE(tone.tone_frames, 4410000u * 99 / 100);
  EXPECT_NEAR(tone.frequency_hz, 1000.0, 15.0) << duv_test::host_load_text();
  EXPECT_NEAR(tone.peak, playback_test::kTonePeak, 40);
  EXPECT_NEAR(tone.rms, playback_test::kToneRms, 0.002);
  EXPECT_LE(tone.max_step, playback_test::kToneMaxStep) << duv_test::host_load_text();
  EXPECT_TRUE(tone.channels_equal);
}

}  // namespace
