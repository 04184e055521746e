// How soon a session is heard after Play, through a whole worker run: the
// receiver emulator stamps the first audio packet. A loopback capture of a
// PulseAudio null sink (which renders ahead in blocks of up to two seconds
// while nobody asks it for less), and a WAV file that needs no decoder.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/audio_file_fixture.h"
#include "support/pulse_test_daemon.h"
#include "support/starvation_report.h"
#include "support/tone_judge.h"
#include "support/worker_emulator_support.h"

using namespace std::chrono_literals;

namespace {

// Play to the first RTP packet, in milliseconds, from the emulator's kernel stamp.
double first_packet_ms(const ReceiverEmulator& emulator, int64_t play_ns) {
  const std::vector<std::string> rtp = emulator.events({"\"event\": \"rtp\""});
  if (rtp.empty()) return -1.0;
  const std::string& first = rtp.front();
  const std::string marker = "\"arrival_ns\": ";
  const size_t at = first.find(marker);
  if (at == std::string::npos) return -1.0;
  return static_cast<double>(std::stoll(first.substr(at + marker.size())) - play_ns) / 1e6;
}

// Play to the first RTP packet of a tone session run now on this host: the
// connection, pairing and RECORD that every source's start shares, with no
// source start of its own to speak of. On an idle machine about 0.15 s; a
// starved host stretches it as it stretches the others'.
double tone_start_ms(uint64_t session_id) {
  ReceiverEmulator emulator;
  if (emulator.port() == 0) return -1.0;
  playback_test::write_play_settings(SourceKind::TestTone);
  const int64_t play_ns = playback_test::monotonic_now_ns();
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), session_id);
  (void)playback_test::wait_rtp_count(emulator, 1, std::chrono::seconds(30));
  request_stop(StopSource::UserButton, "test_user_stop");
  (void)worker.finish(std::chrono::seconds(15));
  return first_packet_ms(emulator, play_ns);
}

// A capture's own start (its stream: about 0.05 s
// idle) may take as long again as the tone's whole start, plus half a second
// for the load to move between the two runs. The faults this tells apart add
// a wait of their own on the real clock beyond the tone's: 1.5 s or more for
// a capture that waits for the end of the sink's current block.
double source_start_bound_ms(double tone_ms) { return 2.0 * tone_ms + 500.0; }

TEST(PlaybackWorkerSourceStart, TheFirstPacketOfACaptureLeavesSoonAfterPlayAtTheTonesPitch) {
  const double tone_ms = tone_start_ms(1643);
  ASSERT_GT(tone_ms, 0.0) << duv_test::host_load_text();
  duv_test::PulseTestDaemon daemon({{"out44", "float32le", 44100, 2, ""}});
  ASSERT_TRUE(daemon.ready()) << duv_test::read_file_text(daemon.dir() / "daemon.log");
  const auto raw = duv_test::write_sine_raw(daemon.dir(), 1000.0, 0.5, 44100, 30.0, "tone");
  const auto player = daemon.play_raw("out44", raw, 44100);
  // The player's stream is on the sink, so the sink renders in its long blocks when Play comes.
  ASSERT_TRUE(duv_test::wait_until([&] { return !daemon.pactl({"list", "short", "sink-inputs"}).stdout_text.empty(); },
                                   std::chrono::seconds(15)));
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::WasapiLoopback);
  const int64_t play_ns = playback_test::monotonic_now_ns();
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1641);
  // Two seconds of audio, to hear the tone the start delivered.
  EXPECT_GE(playback_test::wait_rtp_count(emulator, 250, 30s), 250u);
  const std::string starvation = duv_test::active_stream_starvation_report();
  request_stop(StopSource::UserButton, "test_user_stop");
  EXPECT_TRUE(worker.finish(15s));
  const double start_ms = first_packet_ms(emulator, play_ns);
  EXPECT_GT(start_ms, 0.0);
  EXPECT_LT(start_ms, source_start_bound_ms(tone_ms))
      << "Play to the first RTP packet, against a tone session's " << tone_ms << " ms just before; " << starvation;
  const ffmpeg_alac::DecodeResult decoded = playback_test::decode_received_audio(emulator);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  const playback_test::ToneJudgement tone = playback_test::judge_tone(decoded.pcm);
  EXPECT_GE(tone.tone_frames, 44100u);
  EXPECT_NEAR(tone.frequency_hz, 1000.0, 15.0) << starvation;
  std::printf("capture session: Play to the first RTP packet %.1f ms (a tone session's %.1f ms); %s\n", start_ms,
              tone_ms, starvation.c_str());
}

// A decoder program that hangs for 20 s and then fails, as a slow start on a
// loaded machine would look: a WAV already in the output format must not wait
// for it (before, the session waited, then fell back on the built-in reader).
// The session's first packet must reach the receiver before the decoder could
// have answered: a session that waits for it is heard only after its 20 s,
// while the slowest start of a starved host is a few seconds.
TEST(PlaybackWorkerSourceStart, AWavInTheOutputFormatDoesNotWaitForTheDecoderProgram) {
  const duv_test::ScopedTempCwd dir;
  ASSERT_TRUE(audio_fixture::make_tone_file("music.wav", 5.0, 44100, 2, {"-c:a", "pcm_s16le"}));
  constexpr double kDecoderAnswersAfterMs = 20000.0;
  const audio_fixture::ScopedFakeFfmpeg slow_decoder("/bin/sleep 20\nexit 1");
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::AudioFile, (dir.path() / "music.wav").string());
  const int64_t play_ns = playback_test::monotonic_now_ns();
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1642);
  EXPECT_GE(playback_test::wait_rtp_count(emulator, 1, 60s), 1u);
  const std::string load = duv_test::host_load_text();
  request_stop(StopSource::UserButton, "test_user_stop");
  EXPECT_TRUE(worker.finish(30s));
  playback_test::write_play_settings(SourceKind::TestTone);  // back to the tone for the tests that follow
  const double start_ms = first_packet_ms(emulator, play_ns);
  EXPECT_GT(start_ms, 0.0);
  EXPECT_LT(start_ms, kDecoderAnswersAfterMs) << "Play to the first RTP packet; " << load;
  std::printf("WAV session: Play to the first RTP packet %.1f ms; %s\n", start_ms, load.c_str());
}

}  // namespace
