// Threads around a running stream: the pump's bridge, a health monitor taking
// snapshots and handing governor decisions, the volume control, a capture
// source re-binding, and the meter reader. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include "pipeline/level_meter.h"
#include "pipeline/source_stage_bridge.h"
#include "pipeline/stream_handle_snapshot.h"
#include "support/pipeline_fixture.h"
#include "support/starvation_report.h"
#include "platform/process_signals.h"

using namespace std::chrono_literals;
using pipeline_test::loopback_settings;
using pipeline_test::tone_block;
using pipeline_test::UdpSink;

TEST(PipelineConcurrency, SnapshotsStayConsistentWhileEveryThreadRuns) {
  duv_test::ScopedTempCwd dir;  // the governed session writes its latency-creep files here
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  enable_wasapi_latency_governor(h, std::nullopt);
  SourceReservoir reservoir;
  StopFlag stop;
  std::atomic<bool> inconsistent{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    const ThreadFaultStack fault_stack;
    for (uint64_t first = 0; stop.load() == 0; first += 441) {
      submit_pcm_to_reservoir(reservoir, tone_block(first, 441));
      std::this_thread::sleep_for(9ms);
    }
  });
  threads.emplace_back([&] {
    const ThreadFaultStack fault_stack;
    run_graph_source_stage_bridge(reservoir, h, 352, 0, stop);
  });
  threads.emplace_back([&] {
    const ThreadFaultStack fault_stack;
    for (int i = 0; stop.load() == 0; ++i) {
      const StreamHandleSnapshot s = snapshot_stream_handle(h);
      if (s.total_graph_frames != s.committed_source_frames + s.send_queue_depth * 352 ||
          s.source_ddr_frames > s.committed_source_frames) {
        inconsistent = true;
      }
      apply_buffer_governor_decision(h, i % 4, 352, 0, 0, 0, 0);
      set_volume(h, (i % 10) / 10.0f);
      (void)g_level_meter.rms_left.load();
      (void)reservoir_core_frames(reservoir);
      // A re-bind clears the queues and the start waits for the cache again:
      // one every 50 ms would keep an idle machine from ever sending.
      if (i % 400 == 399) reset_wasapi_source_epoch(h, 2 + static_cast<uint64_t>(i / 400), 1, "concurrency");
      std::this_thread::sleep_for(1ms);
    }
  });
  // A deadline to wait for, not a pace to judge: under ThreadSanitizer on a
  // starved host the first packets can take many seconds.
  const bool sent = duv_test::wait_until([&] { return snapshot_stream_handle(h).rtp_packets >= 40; }, 60s);
  const std::string starvation = duv_test::starvation_report(h);
  stop.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(sent) << "40 packets not sent within 60 s; " << starvation;
  EXPECT_FALSE(inconsistent.load());
  EXPECT_TRUE(pipeline_test::closes_within(h, 10s));
  EXPECT_FALSE(h.audio_worker_exception) << h.audio_worker_exception_detail;
  destroy_stream_handle(h);
}
