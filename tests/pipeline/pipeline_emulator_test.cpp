// The whole pipeline into the receiver emulator's UDP side on loopback: the
// Python peer decrypts every datagram with its own ChaCha20-Poly1305 and
// checks numbering; FFmpeg's decoder judges the ALAC payloads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "support/ffmpeg_alac.h"
#include "pipeline/source_stage_bridge.h"
#include "pipeline/stream_handle_snapshot.h"
#include "support/pipeline_fixture.h"
#include "support/stream_capture.h"
#include "support/starvation_report.h"
#include "platform/process_signals.h"
#include "support/udp_peer_fixture.h"
#include "support/tone_judge.h"

using namespace std::chrono_literals;
using pipeline_test::loopback_settings;
using pipeline_test::cookie_of;
using pipeline_test::tone_block;
using pipeline_test::arrival_ms;
using pipeline_test::arrival_slope_ms;
using pipeline_test::Capture;
using pipeline_test::drained;
using pipeline_test::expect_clean;
using pipeline_test::read_payloads;

class RealtimeToneTest : public testing::TestWithParam<int32_t> {};

TEST_P(RealtimeToneTest, ArrivesAsAContinuousToneAtTheMediaPace) {
  Capture capture;
  StreamHandle h;
  configure_stream_data_path(h, capture.settings(96, GetParam()));
  ASSERT_TRUE(h.sender_enabled);
  ASSERT_TRUE(h.alac_encoder->available) << h.alac_encoder->last_error;

  SourceReservoir reservoir;
  configure_source_reservoir(reservoir, plan_profile_initial_cache(1, SourceKind::TestTone, 352));
  constexpr uint64_t kFrames = 3 * 44100;
  for (uint64_t first = 0; first < kFrames; first += 441) submit_pcm_to_reservoir(reservoir, tone_block(first, 441));
  reservoir.producer_done.exchange(true);

  StopFlag stop;
  const auto started = std::chrono::steady_clock::now();
  std::atomic<int64_t> bridge_ns{0};
  std::thread pump([&] {
    const ThreadFaultStack fault_stack;
    run_graph_source_stage_bridge(reservoir, h, 352, 0, stop);
    bridge_ns = (std::chrono::steady_clock::now() - started).count();
  });
  ASSERT_TRUE(duv_test::wait_until([&] { return reservoir.bridged_frames.load() >= 2 * 44100; }, 10s));
  const StreamHandleSnapshot mid = snapshot_stream_handle(h);
  pump.join();
  ASSERT_TRUE(duv_test::wait_until([&] { return drained(h); }, 10s));
  const std::vector<uint8_t> cookie = cookie_of(h);
  ASSERT_TRUE(pipeline_test::closes_within(h, 10s));

  // The live cache keeps its target (60 ms, raised to at most 100 ms while it
  // runs low) and stays a fraction of a second deep though the source
  // delivered three seconds at once (a loaded machine may delay the sender).
  EXPECT_LE(mid.ddr_target_frames, 4410u);
  EXPECT_LT(mid.ddr_cache_frames, 15000u);
  // 352-frame blocks on a schedule of exactly 44100 frames per second, never
  // faster; a loaded machine can only make the bridge later (the measured
  // figure on a quiet machine is in the measurement program's report).
  const double rate = static_cast<double>(reservoir.bridged_frames.load()) / (bridge_ns.load() / 1e9);
  EXPECT_LT(rate, 44100.0 * 1.002) << duv_test::starvation_report(h);
  EXPECT_GT(rate, 44100.0 * 0.85) << duv_test::starvation_report(h);
  EXPECT_EQ(reservoir.bridged_frames.load(), kFrames);  // the last 300 frames too, as a shorter block

  const std::string result = capture.peer.finish();
  expect_clean(result);
  const auto payloads = read_payloads(capture.payloads);
  ASSERT_EQ(payloads.size(), h.packets_sent);
  const ffmpeg_alac::DecodeResult decoded = ffmpeg_alac::decode(ffmpeg_alac::atom_wrapped_cookie(cookie), payloads);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(decoded.pcm.size(), payloads.size() * 704);
  EXPECT_GT(payloads.size(), 370u);
  const playback_test::ToneJudgement tone = playback_test::judge_tone(decoded.pcm);
  EXPECT_NEAR(tone.frequency_hz, 1000.0, 10.0) << duv_test::starvation_report(h);
  EXPECT_LT(tone.max_step, 1300) << duv_test::starvation_report(h);  // 1 kHz at 8000: at most 1140 between samples
}

INSTANTIATE_TEST_SUITE_P(Lanes, RealtimeToneTest, testing::Values(0, 2),
                         [](const testing::TestParamInfo<int32_t>& info) {
                           return info.param == 0 ? std::string("reference_lane") : std::string("escape_lane");
                         });

// A source shorter than the live cache's startup gate (60 ms) never lets the
// gate open: at its end the cached frames leave as padded packets, bit for
// bit, instead of never reaching the receiver.
TEST(RealtimeStreamEnd, ASourceShorterThanTheStartupGateArrivesWholeThenSilence) {
  Capture capture;
  StreamHandle h;
  configure_stream_data_path(h, capture.settings(96, 2));
  constexpr uint64_t kFrames = 1000;
  const PcmBlock input = tone_block(0, kFrames, 441.0, 12000.0);
  for (uint64_t first = 0; first < kFrames; first += 250) {
    PcmBlock block(input.begin() + static_cast<std::ptrdiff_t>(2 * first),
                   input.begin() + static_cast<std::ptrdiff_t>(2 * (first + 250)));
    ASSERT_TRUE(push_pcm_or_return(h, block));
  }
  ASSERT_TRUE(request_encoder_flush(h));
  ASSERT_TRUE(duv_test::wait_until([&] { return drained(h); }, 10s));
  const std::vector<uint8_t> cookie = cookie_of(h);
  ASSERT_TRUE(pipeline_test::closes_within(h, 10s));

  const std::string result = capture.peer.finish();
  expect_clean(result);
  const auto payloads = read_payloads(capture.payloads);
  ASSERT_EQ(payloads.size(), 3u);
  const ffmpeg_alac::DecodeResult decoded = ffmpeg_alac::decode(ffmpeg_alac::atom_wrapped_cookie(cookie), payloads);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  PcmBlock expected = input;
  expected.resize(3 * 704, 0);
  EXPECT_TRUE(decoded.pcm == expected);
}

TEST(BufferedStream, ArrivesBitExactWithAnAcceleratedPrerollThenPaced) {
  Capture capture;
  StreamHandle h;
  StreamDataPathSettings settings = capture.settings(103, 2);
  settings.t103_preroll_frames = 44100;
  configure_stream_data_path(h, settings);

  // Two and a half seconds of a tone with a little deterministic noise.
  constexpr uint64_t kFrames = 110250;
  PcmBlock input = tone_block(0, kFrames, 441.0, 12000.0);
  uint32_t noise = 12345;
  for (int16_t& s : input) {
    noise = noise * 1103515245u + 12345u;
    s = static_cast<int16_t>(s + static_cast<int16_t>((noise >> 16) % 64) - 32);
  }
  for (uint64_t first = 0; first < kFrames; first += 4096) {
    const uint64_t frames = std::min<uint64_t>(4096, kFrames - first);
    PcmBlock block(input.begin() + static_cast<std::ptrdiff_t>(2 * first),
                   input.begin() + static_cast<std::ptrdiff_t>(2 * (first + frames)));
    ASSERT_TRUE(duv_test::wait_until([&] { return push_pcm_or_return(h, block); }, 10s));
  }
  ASSERT_TRUE(request_encoder_flush(h));
  ASSERT_TRUE(duv_test::wait_until([&] { return drained(h); }, 20s));
  ASSERT_TRUE(pipeline_test::closes_within(h, 10s));

  const std::string result = capture.peer.finish();
  expect_clean(result);
  const auto payloads = read_payloads(capture.payloads);
  ASSERT_EQ(payloads.size(), (kFrames + 351) / 352);
  const ffmpeg_alac::DecodeResult decoded = ffmpeg_alac::decode(ffmpeg_alac::atom_wrapped_cookie(cookie_of(h)), payloads);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  PcmBlock expected = input;
  expected.resize(payloads.size() * 704, 0);  // the last packet's zero padding
  EXPECT_TRUE(decoded.pcm == expected);

  // The pre-roll (about 125 packets) goes out at three times real time: a
  // third of its media time when the host is idle, all of it when paced like
  // the rest, so the bound between tells them apart with room for a starved
  // host. The rest goes at the media pace of 7.98 ms a packet, judged by the
  // slope of the arrivals rather than by two of them: one late wake-up or a
  // slow reader at either end would move a two-point figure by its lateness
  // over the span, but moves a fitted slope by a few percent of that.
  const std::vector<double> arrivals = arrival_ms(result);
  ASSERT_EQ(arrivals.size(), payloads.size());
  EXPECT_LT(arrivals[120], 0.75 * 120 * 7.98) << duv_test::starvation_report(h);
  const std::vector<double> paced(arrivals.begin() + 200, arrivals.end());
  EXPECT_NEAR(arrival_slope_ms(paced), 7.98, 1.0) << duv_test::starvation_report(h);
}
