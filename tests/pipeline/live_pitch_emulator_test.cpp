// A live source paced at exactly 44100 frames per second (like a loopback
// capture) through the whole pipeline into the receiver emulator; FFmpeg's
// decoder turns the received payloads back into PCM and the tone's frequency
// there is compared with the generated one. The live cache reads at a ratio a
// little away from 1 to hold its depth; when the machine keeps up, that ratio
// stays inside its normal band (0.2 %), so the pitch of what arrives does too.
#include <gtest/gtest.h>

#include <cmath>

#include "support/ffmpeg_alac.h"
#include "pipeline/source_stage_bridge.h"
#include "platform/process_signals.h"
#include "support/stream_capture.h"
#include "support/spectrum.h"
#include "support/starvation_report.h"

using namespace std::chrono_literals;

namespace {

constexpr double kEmulatorToneHz = 1000.0;
constexpr uint64_t kEmulatorBlockFrames = 352;

uint64_t first_sounding_frame(const std::vector<int16_t>& pcm) {
  for (uint64_t i = 0; 2 * i < pcm.size(); ++i) {
    if (std::abs(pcm[2 * i]) > 1000) return i;
  }
  return pcm.size() / 2;
}

}  // namespace

TEST(LiveTonePitch, ArrivesAtTheGeneratedPitchFromTheStart) {
  pipeline_test::Capture capture;
  StreamHandle h;
  configure_stream_data_path(h, capture.settings(96, 2));
  ASSERT_TRUE(h.sender_enabled);
  ASSERT_TRUE(h.alac_encoder->available) << h.alac_encoder->last_error;
  set_packet_refill_source_kind(h, 3);

  SourceReservoir reservoir;
  configure_source_reservoir(reservoir, plan_profile_initial_cache(1, SourceKind::TestTone, 352));
  constexpr uint64_t kBlocks = 3 * 44100 / kEmulatorBlockFrames;
  StopFlag stop;
  // How much further the bridge fell behind the source after the start (the
  // reservoir keeps its own start-up cache), and how late the source's own
  // wake-ups were: with the sender's figures, they tell a failure on a
  // starved machine from a fault of the program.
  uint64_t settled_backlog = 0, worst_backlog = 0;
  std::chrono::nanoseconds worst_source_lateness{0};
  std::thread source([&] {
    const ThreadFaultStack fault_stack;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t k = 0; k < kBlocks; ++k) {
      const auto due = start + std::chrono::nanoseconds(k * kEmulatorBlockFrames * 1000000000ull / 44100);
      std::this_thread::sleep_until(due);
      worst_source_lateness = std::max(worst_source_lateness, std::chrono::steady_clock::now() - due);
      const uint64_t bridged = reservoir.bridged_frames.load();
      const uint64_t backlog = k * kEmulatorBlockFrames - std::min(k * kEmulatorBlockFrames, bridged);
      if (k == 64) settled_backlog = backlog;
      if (k >= 64) worst_backlog = std::max(worst_backlog, backlog);
      submit_pcm_to_reservoir(reservoir, pipeline_test::tone_block(k * kEmulatorBlockFrames, kEmulatorBlockFrames, kEmulatorToneHz));
    }
    reservoir.producer_done.exchange(true);
  });
  std::thread pump([&] {
    const ThreadFaultStack fault_stack;
    run_graph_source_stage_bridge(reservoir, h, 352, 0, stop);
  });
  source.join();
  pump.join();
  ASSERT_TRUE(duv_test::wait_until([&] { return pipeline_test::drained(h); }, 10s));
  const std::vector<uint8_t> cookie = pipeline_test::cookie_of(h);
  ASSERT_TRUE(pipeline_test::closes_within(h, 10s));

  const std::string result = capture.peer.finish();
  pipeline_test::expect_clean(result);
  const auto payloads = pipeline_test::read_payloads(capture.payloads);
  ASSERT_EQ(payloads.size(), h.packets_sent);
  const ffmpeg_alac::DecodeResult decoded = ffmpeg_alac::decode(ffmpeg_alac::atom_wrapped_cookie(cookie), payloads);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  const std::string starvation =
      "bridge fell up to " + std::to_string(worst_backlog - std::min(worst_backlog, settled_backlog)) +
      " frames further behind the source; source woke up to " +
      std::to_string(worst_source_lateness.count() / 1000) + " us late; " + duv_test::starvation_report(h);
  // From 50 ms after the tone starts to 200 ms before the end, which leaves
  // out the drain of the cache's last frames when the source has ended.
  const uint64_t from = first_sounding_frame(decoded.pcm) + 2205;
  const uint64_t to = decoded.pcm.size() / 2 - 8820;
  ASSERT_GT(to, from + 44100) << starvation;
  EXPECT_NEAR(duv_test::zero_crossing_frequency(duv_test::left_channel(decoded.pcm, from, to), 44100), kEmulatorToneHz, kEmulatorToneHz * 0.002) << starvation;
}
