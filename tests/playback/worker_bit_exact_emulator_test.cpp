// A file and the tone share the sender's clock, so what the receiver hears
// is their own samples: whole worker runs against the receiver emulator,
// FFmpeg decodes what it received, and that equals FFmpeg's own decode of the
// file, or the generated tone, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "playback/worker/tone_result_sink.h"
#include "support/udp_peer_fixture.h"
#include "support/audio_file_fixture.h"
#include "sources/test_tone.h"
#include "support/host_stall_witness.h"
#include "support/spectrum.h"
#include "support/stalled_cuts.h"
#include "support/starvation_report.h"
#include "support/stream_jump_watch.h"
#include "support/tone_judge.h"
#include "support/worker_emulator_support.h"

using namespace std::chrono_literals;

namespace {

// Two seconds of music-like audio at 0 dB (peaks at full scale) with a wide
// band of noise under it, as a 16-bit FLAC: the decoder's path of a
// compressed file, whose producer has no clock and is paced by the bridge.
bool make_full_scale_flac(const std::filesystem::path& path) {
  return duv_test::run_child({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "aevalsrc=0.55*sin(2*PI*110*t)+0.3*sin(2*PI*(90+40*t)*t)+0.15*(2*random(0)-1)|"
                              "0.6*sin(2*PI*170*t)+0.25*sin(2*PI*(60+25*t)*t)+0.15*(2*random(1)-1):s=44100:d=2",
                              "-af", "alimiter=limit=1:level=false,volume=0dB", "-c:a", "flac", "-sample_fmt", "s16",
                              path.string()},
                             std::chrono::seconds(60))
             .exit_code == 0;
}

// The received audio is the expected bit for bit, but for the cuts a host
// stall made the sender's clock give up (see support/stalled_cuts.h); none
// without a stall. Each failure names the frame and the stalls of the run.
// Returns the frames cut.
uint64_t expect_equal_but_for_stalled_cuts(const ReceiverEmulator& emulator, const std::vector<int16_t>& received,
                                           const std::vector<int16_t>& expected, uint64_t max_skip,
                                           const duv_test::StreamJumpWatch& watch, int64_t from, int64_t to) {
  const duv_test::CutMatch match = duv_test::match_with_cuts(received, expected, max_skip);
  const std::string stalls = duv_test::host_stalls_text(from, to);
  const std::vector<duv_test::HostStall> stalled = duv_test::host_stalls_between(from, to);
  EXPECT_EQ(match.departs_at, UINT64_MAX) << "the received audio departs from the expected at frame "
                                          << match.departs_at << " of " << received.size() / 2 << " received, "
                                          << expected.size() / 2 << " expected; " << stalls << "; "
                                          << duv_test::host_load_text();
  const std::vector<int64_t> arrivals = playback_test::received_arrivals_ns(emulator);
  const int64_t latency = playback_test::announced_latency_ns(emulator);
  uint64_t cut_frames = 0;
  for (const duv_test::AudioCut& cut : match.cuts) {
    const uint64_t packet = cut.frame / 352;
    const std::string why =
        packet < arrivals.size()
            ? duv_test::unexcused_cut_text(arrivals[packet], cut.skipped, watch.jumps(), latency, from, stalled)
            : "no packet holds it";
    EXPECT_EQ(why, "") << cut.skipped << " frames missing at frame " << cut.frame << "; "
                       << duv_test::stream_jumps_text(watch.jumps(), from) << "; " << stalls;
    cut_frames += cut.skipped;
    std::cout << "[ measured ] " << cut.skipped << " frames cut at frame " << cut.frame << "; "
              << duv_test::stream_jumps_text(watch.jumps(), from) << "; " << stalls << std::endl;
  }
  return cut_frames;
}

// The frames a cut may skip at most: the run's stalled time.
uint64_t stalled_frames(int64_t from, int64_t to) {
  return static_cast<uint64_t>(duv_test::host_stalled_ns(from, to)) * 44100 / 1'000'000'000;
}

class FileLaneTest : public testing::TestWithParam<int32_t> {};

TEST_P(FileLaneTest, AFileAtUnityGainReachesTheReceiverBitForBit) {
  const duv_test::ScopedTempCwd dir;
  const std::filesystem::path file = dir.path() / "full_scale.flac";
  ASSERT_TRUE(make_full_scale_flac(file));
  const std::vector<int16_t> reference = audio_fixture::ffmpeg_cli_decode(file);
  ASSERT_EQ(reference.size(), 2u * 88200u);
  ASSERT_GE(*std::max_element(reference.begin(), reference.end()), 32000) << "not a 0 dB file";
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::AudioFile, file.string());
  g_state.alac_lane_mode.store(static_cast<AlacLaneMode>(GetParam()));
  const int64_t from = duv_test::host_stall_clock_ns();
  const duv_test::StreamJumpWatch watch;
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1640 + GetParam());
  const bool ended = worker.finish(40s);
  const int64_t to = duv_test::host_stall_clock_ns();
  playback_test::write_play_settings(SourceKind::TestTone);
  ASSERT_TRUE(ended);

  const ffmpeg_alac::DecodeResult decoded = playback_test::decode_received_audio(emulator);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  // The file, then the zero padding of its last packet: all of the file, and
  // no more than the silence that fills its last packet.
  const uint64_t cut =
      expect_equal_but_for_stalled_cuts(emulator, decoded.pcm, reference, stalled_frames(from, to), watch, from, to);
  const uint64_t reached = decoded.pcm.size() / 2 + cut;
  EXPECT_TRUE(reached >= reference.size() / 2 && reached < reference.size() / 2 + 352)
      << decoded.pcm.size() / 2 << " frames received, " << cut << " cut, " << reference.size() / 2
      << " in the file";
}

INSTANTIATE_TEST_SUITE_P(Lanes, FileLaneTest, testing::Values(0, 2, 3, 4),
                         [](const testing::TestParamInfo<int32_t>& info) {
                           return "lane_" + std::to_string(info.param);
                         });

// Arrival of each packet against its media time: how much later than the
// first packet's arrival plus the media time between them it came, in ms.
struct PacketTiming {
  std::vector<double> media_s;
  std::vector<double> delay_ms;
};

PacketTiming packet_timing(const ReceiverEmulator& emulator) {
  PacketTiming t;
  int64_t first_arrival = -1, first_ts = -1;
  for (const std::string& line : emulator.events({"\"event\": \"rtp\"", "\"decrypted\": true"})) {
    const int64_t arrival = rtp_test::json_int(line, "arrival_ns");
    const int64_t ts = rtp_test::json_int(line, "rtp_ts");
    if (first_arrival < 0) first_arrival = arrival, first_ts = ts;
    const double media = static_cast<double>(static_cast<uint32_t>(ts - first_ts)) / 44100.0;
    t.media_s.push_back(media);
    t.delay_ms.push_back(static_cast<double>(arrival - first_arrival) / 1e6 - media * 1000.0);
  }
  return t;
}

TEST(PlaybackWorkerBitExact, TheToneReachesTheReceiverAsGeneratedAndOnTime) {
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  playback_test::write_play_settings(SourceKind::TestTone);
  set_tone_result_sink(&playback_test::ToneResultCatcher::sink);
  const int64_t from = duv_test::host_stall_clock_ns();
  const duv_test::StreamJumpWatch watch;
  playback_test::WorkerRunner worker(playback_test::emulator_address(emulator), 1650);
  constexpr size_t kPackets = 12 * 44100 / 352;
  const size_t seen = playback_test::wait_rtp_count(emulator, kPackets, 60s);
  request_stop(StopSource::UserButton, "test_user_stop");
  ASSERT_TRUE(worker.finish(15s));
  const int64_t to = duv_test::host_stall_clock_ns();
  set_tone_result_sink(nullptr);
  ASSERT_GE(seen, kPackets) << "twelve seconds of the tone never arrived (" << duv_test::host_load_text() << ")";

  const ffmpeg_alac::DecodeResult decoded = playback_test::decode_received_audio(emulator);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  const uint64_t packets = decoded.pcm.size() / 704;
  // The tone as generated, as far as the received packets and the frames cut
  // from them reach.
  const uint64_t max_skip = stalled_frames(from, to);
  std::vector<int16_t> expected;
  for (uint64_t k = 0; k < packets + max_skip / 352 + 1; ++k) {
    const std::vector<int16_t> block = make_tone_block(k * 352, 352);
    expected.insert(expected.end(), block.begin(), block.end());
  }
  expect_equal_but_for_stalled_cuts(emulator, decoded.pcm, expected, max_skip, watch, from, to);

  // The figures of a loaded run: the tone's pitch over each 2 s window after
  // the first 2 s (rising zero crossings, each placed between its samples),
  // and how far each packet's arrival lags behind its media time.
  double lowest_hz = 1e9, highest_hz = 0.0;
  for (uint64_t from = 2 * 44100; from + 2 * 44100 <= packets * 352; from += 2 * 44100) {
    const double hz =
        duv_test::zero_crossing_frequency(duv_test::left_channel(decoded.pcm, from, from + 2 * 44100), 44100);
    lowest_hz = std::min(lowest_hz, hz);
    highest_hz = std::max(highest_hz, hz);
  }
  const PacketTiming timing = packet_timing(emulator);
  std::ostringstream report;
  report << "pitch_2s_windows_hz=" << lowest_hz << ".." << highest_hz << " delay_ms_at_s:";
  for (size_t i = 0; i < timing.media_s.size(); i += 125 * 2) {
    report << " " << std::lround(timing.media_s[i]) << "=" << std::lround(timing.delay_ms[i]);
  }
  report << " last=" << std::lround(timing.delay_ms.back())
         << " max=" << std::lround(*std::max_element(timing.delay_ms.begin(), timing.delay_ms.end())) << " "
         << duv_test::host_stalls_text(from, to) << " " << duv_test::host_load_text();
  RecordProperty("timing", report.str());
  std::cout << "[ timing   ] " << report.str() << std::endl;
  EXPECT_NEAR(lowest_hz, 1000.0, 2.0) << report.str();
  EXPECT_NEAR(highest_hz, 1000.0, 2.0) << report.str();
}

}  // namespace
