// A file's live cache after the sender's clock jumped: a tone on the bridge's
// real-time schedule feeds a type-96 stream whose sender stops taking audio
// for a while (a re-anchor's pause, a stall longer than the receiver keeps).
// The bridge goes on meanwhile, so the cache fills; once the sender runs again
// the cache is back at its target instead of keeping the backlog for good,
// and a stop that discards the queued audio ends the stream's sending at once.
// A starved pump leaves the cache nothing to drop for the lateness the
// sender's clock gave up: the stream goes on at the full rate.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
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

  explicit BridgedFileStream(const std::function<void(StreamHandle&)>& before_start = {},
                             BridgeClock bridge_clock = steady_bridge_clock()) {
    configure_stream_data_path(h, pipeline_test::loopback_settings(sink.port, 96));
    set_packet_refill_source_kind(h, 1);
    if (before_start) before_start(h);
    configure_source_reservoir(reservoir, plan_profile_initial_cache(1, SourceKind::AudioFile, 352));
    for (uint64_t first = 0; first < 20 * 44100; first += 441) {
      submit_pcm_to_reservoir(reservoir, pipeline_test::tone_block(first, 441));
    }
    reservoir.producer_done.exchange(true);
    pump = std::thread([this, bridge_clock] {
      const ThreadFaultStack fault_stack;
      run_graph_source_stage_bridge(reservoir, h, 352, 0, stop, bridge_clock);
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
  bool clock_gave_up_lateness_within(std::chrono::milliseconds deadline) {
    return duv_test::wait_until(
        [this] {
          std::lock_guard<std::mutex> lock(h.mutex);
          return h.rtp_pacing_reset_events >= 1;
        },
        deadline);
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
  ASSERT_TRUE(s.clock_gave_up_lateness_within(15s)) << duv_test::starvation_report(s.h);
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

// Whether some second within `deadline` carries at least `packets` packets,
// by the count `sent` read every 50 ms. A host that freezes the whole process
// for a while (it happens beside a hog) makes the sender give that time up;
// the next second after it is whole again.
bool a_full_second_within(const std::function<uint64_t()>& sent, uint64_t packets, std::chrono::milliseconds deadline) {
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> seen;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    const auto now = std::chrono::steady_clock::now();
    seen.emplace_back(now, sent());
    while (now - seen.front().first > 1s) seen.pop_front();
    if (now - seen.front().first >= 950ms && seen.back().second - seen.front().second >= packets) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The pump starves for 2.5 s while the sender runs dry. The bridge wins back
// a second of it and the sender's clock gives up what lies beyond the half
// second the receiver keeps; the stream then carries the file at the full
// rate again (125 packets a second) instead of dropping, for the rest of the
// session, the audio that comes as if the clock's lateness were still owed.
TEST(LiveCacheSettle, APumpStallBeyondTheBridgesCatchUpLeavesTheStreamAtFullRate) {
  std::atomic<int> waits{0};
  BridgeClock starving = steady_bridge_clock();
  const auto wait_on_time = starving.wait_until_ns;
  starving.wait_until_ns = [&waits, wait_on_time](int64_t deadline_ns, const StopFlag& stop) {
    wait_on_time(deadline_ns, stop);
    if (++waits == 100) wait_on_time(steady_clock_ns() + 2'500'000'000, stop);
  };
  BridgedFileStream s({}, starving);
  ASSERT_TRUE(s.clock_gave_up_lateness_within(15s)) << duv_test::starvation_report(s.h);
  // Past the catch-up of the lateness the clock kept and the bridge's burst.
  std::this_thread::sleep_for(1500ms);
  const uint64_t sent_at = s.sent();
  const auto measured_from = std::chrono::steady_clock::now();
  const bool full = a_full_second_within([&] { return s.sent(); }, 112, 4s);
  const double per_second = static_cast<double>(s.sent() - sent_at) /
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - measured_from).count();
  EXPECT_TRUE(full) << per_second << " packets a second after the stall (125 due); cache " << s.cached()
                    << " frames; " << duv_test::starvation_report(s.h);
  std::lock_guard<std::mutex> lock(s.h.mutex);
  std::cout << "[ measured ] packets a second after a 2.5 s pump stall: " << per_second << " (given up "
            << s.h.rtp_pacing_given_up_frames << " frames, dropped from the cache "
            << s.h.live.wasapi_trimmed_frames.load() << ")\n";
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
