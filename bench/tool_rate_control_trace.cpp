// Streams a live 1 kHz tone, paced at exactly 44100 frames/s, through the
// whole pipeline (reservoir, bridge, handle, translator, audio worker, lane
// encoder, sender) to a loopback sink and traces the live cache's rate
// control: one line every half second with the cache depth, its target, the
// read ratio in ppm and the streaks; at the end the frames on the
// wire and the frames the bridge passed on against the frames generated, and
// the time-weighted mean read ratio. A bridge that falls behind under load
// starves the cache, which the rate control then stretches.
// A read ratio below 1 stretches the audio: its pitch drops by
// 1200 * log2(1 / ratio) cents.
// Usage: tool_rate_control_trace [seconds] [lane] [refill kind: 1 file, 2 loopback, 3 tone]
//        (defaults 10, 2 and 3)
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "loopback_sink.h"
#include "support/pipeline_fixture.h"
#include "pipeline/source_stage_bridge.h"
#include "pipeline/stream_binding.h"
#include "pipeline/stream_handle_snapshot.h"
#include "platform/process_signals.h"
#include "sources/test_tone.h"

namespace {

constexpr uint64_t kBlockFrames = 352;

double cents_below(double ratio) { return ratio > 0 ? 1200.0 * std::log2(1.0 / ratio) : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  const int lane = argc > 2 ? std::atoi(argv[2]) : 2;
  const int refill_kind = argc > 3 ? std::atoi(argv[3]) : 3;

  LoopbackSink sink;
  if (!open_loopback_sink(sink)) return 2;

  StreamHandle h;
  configure_stream_data_path(h, pipeline_test::loopback_settings(sink.port, 96, lane));
  if (!h.sender_enabled || !h.alac_encoder->available) return 3;
  set_packet_refill_source_kind(h, refill_kind);

  SourceReservoir reservoir;
  configure_source_reservoir(reservoir, plan_profile_initial_cache(1, SourceKind::TestTone, 352));
  std::atomic<uint64_t> generated{0};
  StopFlag stop;
  const int64_t start = steady_clock_ns();
  std::thread source([&] {
    const ThreadFaultStack fault_stack;
    for (uint64_t k = 0; !stop.load(); ++k) {
      const int64_t due = start + static_cast<int64_t>(k * kBlockFrames * 1000000000ull / 44100);
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<int64_t>(0, due - steady_clock_ns())));
      submit_pcm_to_reservoir(reservoir, make_tone_block(k * kBlockFrames, kBlockFrames));
      generated.store((k + 1) * kBlockFrames);
    }
  });
  std::thread pump([&] {
    const ThreadFaultStack fault_stack;
    run_graph_source_stage_bridge(reservoir, h, 352, 0, stop);
  });

  double ratio_weighted = 0, ratio_time = 0, lowest_ratio = 1.0;
  int64_t last = steady_clock_ns();
  const int64_t end = start + static_cast<int64_t>(seconds) * 1000000000;
  int64_t next_line = start;
  StreamHandleSnapshot s;
  while (steady_clock_ns() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s = snapshot_stream_handle(h);
    const int64_t now = steady_clock_ns();
    if (s.rtp_packets > 0) {
      const double dt = static_cast<double>(now - last) / 1e9;
      ratio_weighted += s.ddr_ratio * dt;
      ratio_time += dt;
      lowest_ratio = std::min(lowest_ratio, s.ddr_ratio);
    }
    last = now;
    if (now < next_line) continue;
    next_line += 500000000;
    std::printf("t=%.1f generated=%llu wire_frames=%llu cache=%llu target=%llu ratio_ppm=%+.0f target_ppm=%+.0f "
                "low_streak=%u critical_streak=%u\n",
                static_cast<double>(now - start) / 1e9, static_cast<unsigned long long>(generated.load()),
                static_cast<unsigned long long>(s.rtp_packets * kBlockFrames),
                static_cast<unsigned long long>(s.ddr_cache_frames), static_cast<unsigned long long>(s.ddr_target_frames),
                (s.ddr_ratio - 1.0) * 1e6, (s.ddr_ratio_target - 1.0) * 1e6, s.ddr_low_streak, s.ddr_critical_streak);
  }
  const uint64_t gen = generated.load();
  const uint64_t wire = s.rtp_packets * kBlockFrames;
  const uint64_t bridged = reservoir.bridged_frames.load();
  stop.store(true);
  source.join();
  pump.join();
  (void)close_stream_handle(h);
  close_loopback_sink(sink);

  const double mean_ratio = ratio_time > 0 ? ratio_weighted / ratio_time : 1.0;
  std::printf("lane=%d refill_kind=%d seconds=%d generated=%llu wire_frames=%llu wire_over_generated=%.5f "
              "bridged_over_generated=%.5f mean_ratio=%.6f "
              "mean_pitch_cents_below=%.1f lowest_ratio=%.6f\n",
              lane, refill_kind, seconds, static_cast<unsigned long long>(gen), static_cast<unsigned long long>(wire),
              gen > 0 ? static_cast<double>(wire) / static_cast<double>(gen) : 0.0,
              gen > 0 ? static_cast<double>(bridged) / static_cast<double>(gen) : 0.0, mean_ratio, cents_below(mean_ratio),
              lowest_ratio);
  return 0;
}
