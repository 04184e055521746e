// A file's live cache after the sender's clock jumped: a tone on the bridge's
// real-time schedule feeds a type-96 stream whose sender stops taking audio
// for a while (a re-anchor's pause, a stall longer than the receiver keeps).
// The bridge goes on meanwhile, so the cache fills; once the sender runs again
// the cache is back at its target instead of keeping the backlog for good,
// and a stop that discards the queued audio ends the stream's sending at once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <thread>

#include "pipeline/latency_profile.h"
#include "support/pipeline_fixture.h"
#include "pipeline/source_stage_bridge.h"
#include "pipeline/stream_handle_snapshot.h"
#include "platform/process_signals.h"
#include "session/stream_reanchor.h"
#include "support/starvation_report.h"

using namespace std::chrono_literals;

namespace {

// Frames the cache may hold above its target in steady state: the bridge's
// block lands between the worker's packets.
constexpr uint64_t kSteadyMarginFrames = 2 * 352;

// A type-96 file stream to a loopback sink, fed 20 s of tone by the bridge.
struct BridgedFileStream {
  pipeline_test::UdpSink sink;
  StreamHandle h;
  SourceReservoir reservoir;
  StopFlag stop;
  std::thread pump;

  explicit BridgedFileStream(const std::function<void(StreamHandle&)>& before_start = {}) {
    configure_stream_data_path(h, pipeline_test::loopback_settings(sink.port, 96));
    set_packet_refill_source_kind(h, 1);
    if (before_start) before_start(h);
    configure_source_reservoir(reservoir, plan_profile_initial_cache(1, SourceKind::AudioFile, 352));
    for (uint64_t first = 0; first < 20 * 44100; first += 441) {
      submit_pcm_to_reservoir(reservoir, pipeline_test::tone_block(first, 441));
    }
    reservoir.producer_done.exchange(true);
    pump = std::thread([this] {
      const ThreadFaultStack fault_stack;
      run_graph_source_stage_bridge(reservoir, h, 352, 0, stop);
    });
  }
  ~BridgedFileStream() {
    end_source();
    (void)close_stream_handle(h);
  }
  void end_source() {
    stop.store(true);
    if (pump.joinable()) pump.join();
  }
  uint64_t cached() const { return h.live.ddr_cache_frames.load(); }
  uint64_t target() const { return h.live.ddr_target_frames.load(); }
  uint64_t sent() {
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.packets_sent;
  }
};

TEST(LiveCacheSettle, AReanchorPauseLeavesNoBacklogInTheCache) {
  BridgedFileStream s;
  ASSERT_TRUE(duv_test::wait_until([&] { return s.sent() >= 100; }, 10s)) << duv_test::starvation_report(s.h);
  uint16_t seq = 0;
  uint32_t rtptime = 0;
  ASSERT_TRUE(prepare_soft_rtp_reanchor(s.h, seq, rtptime, "test_reanchor"));
  // The receiver takes its time over FLUSH: half a second of the file comes meanwhile.
  ASSERT_TRUE(duv_test::wait_until([&] { return s.cached() >= s.target() + 22050; }, 10s))
      << duv_test::starvation_report(s.h);
  const uint64_t paused_level = s.cached();
  finish_soft_rtp_reanchor(s.h, true, "test_reanchor");
  const bool settled = duv_test::wait_until(
      [&] { return s.sent() >= 200 && s.cached() <= s.target() + kSteadyMarginFrames; }, 5s);
  EXPECT_TRUE(settled) << "cache " << s.cached() << " frames, target " << s.target() << "; "
                       << duv_test::starvation_report(s.h);
  std::cout << "[ measured ] cache after a re-anchor pause: " << paused_level << " -> " << s.cached()
            << " frames (target " << s.target() << ")\n";
}

// A 1.5 s stall of the sender against the half second the receiver keeps:
// the clock gives up one second, and the cache drops as much.
TEST(LiveCacheSettle, ALatenessTheSenderGaveUpLeavesNoBacklogInTheCache) {
  std::atomic<int> waits{0};  // outlives the handle whose sender counts here
  BridgedFileStream s([&waits](StreamHandle& h) {
    h.sender_clock.wait_until_ns = [&waits](int64_t target) {
      wait_until_steady_ns(target);
      if (++waits == 100) std::this_thread::sleep_for(1500ms);
    };
  });
  ASSERT_TRUE(duv_test::wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(s.h.mutex);
        return s.h.rtp_pacing_reset_events >= 1;
      },
      15s))
      << duv_test::starvation_report(s.h);
  const uint64_t after_stall = s.cached();
  const bool settled = duv_test::wait_until(
      [&] { return s.sent() >= 300 && s.cached() <= s.target() + kSteadyMarginFrames; }, 5s);
  EXPECT_TRUE(settled) << "cache " << s.cached() << " frames, target " << s.target() << "; "
                       << duv_test::starvation_report(s.h);
  std::lock_guard<std::mutex> lock(s.h.mutex);
  EXPECT_GE(s.h.rtp_pacing_given_up_frames, 43000u);  // a second less the packet the stall held
  std::cout << "[ measured ] cache after a 1.5 s sender stall: " << after_stall << " -> " << s.cached()
            << " frames (target " << s.target() << ", given up " << s.h.rtp_pacing_given_up_frames << ")\n";
}

// A user's stop: the packets queued, and the live cache behind them, are
// dropped rather than played out, so the stream's sending ends at once and
// the close does not wait for the cache to drain in real time.
TEST(LiveCacheSettle, ADiscardingStopSendsNothingMoreAndClosesAtOnce) {
  BridgedFileStream s;
  // The cache settles a little below or above its target as packets leave and
  // blocks land; half of it is several packets that a play-out would still send.
  ASSERT_TRUE(duv_test::wait_until([&] { return s.sent() >= 50 && s.cached() >= s.target() / 2; }, 10s))
      << "cache " << s.cached() << " frames, target " << s.target() << "; " << duv_test::starvation_report(s.h);
  const uint64_t cached_at_discard = s.cached();
  discard_queued_stream_audio(s.h);
  const uint64_t sent_at_discard = s.sent();
  s.end_source();
  EXPECT_TRUE(pipeline_test::closes_within(s.h, 3s));
  // At most the packet the sender was already sending; played out, the
  // queue and the cache would have gone on for their length in real time.
  EXPECT_LE(s.sent() - sent_at_discard, 1u) << "cache held " << cached_at_discard << " frames";
}

}  // namespace
