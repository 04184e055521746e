#include "pipeline/source_stage_bridge.h"

#include <gtest/gtest.h>

#include "pipeline/stream_handle_snapshot.h"
#include "support/pipeline_fixture.h"
#include "platform/process_signals.h"
#include "support/starvation_report.h"

using namespace std::chrono_literals;
using pipeline_test::loopback_settings;
using pipeline_test::tone_block;
using pipeline_test::UdpSink;

namespace {

// Runs the bridge on its own thread, as the pump thread does.
struct BridgeRun {
  StopFlag stop;
  std::thread thread;
  BridgeRun(SourceReservoir& r, StreamHandle& h) {
    thread = std::thread([this, &r, &h] {
      const ThreadFaultStack fault_stack;
      run_graph_source_stage_bridge(r, h, 352, 0, stop);
    });
  }
  ~BridgeRun() {
    stop.store(true);
    thread.join();
  }
};

}  // namespace

TEST(SourceStageBridge, ARefusedBlockGoesBackToTheFrontAndIsOfferedAgain) {
  SourceReservoir r;
  StreamHandle unbound;  // refuses every block
  configure_stream_data_path(unbound, loopback_settings(0));
  const PcmBlock first = tone_block(0, 352), second = tone_block(352, 352);
  submit_pcm_to_reservoir(r, first);
  submit_pcm_to_reservoir(r, second);
  {
    BridgeRun run(r, unbound);
    ASSERT_TRUE(duv_test::wait_until([&] { return r.refused_pushes.load() >= 3; }, 5s));
  }
  EXPECT_EQ(r.bridged_blocks.load(), 0u);
  std::lock_guard<std::mutex> lock(r.mutex);
  (void)ingest_from_fifo(r.core, r.fifo, 1000);
  EXPECT_EQ(read_block(r.core, 352), first);
  EXPECT_EQ(read_block(r.core, 352), second);
}

TEST(SourceStageBridge, AFinishedSourceEndsTheBridgeWithItsLastPartialBlockThenAFlush) {
  UdpSink sink;
  SourceReservoir r;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  submit_pcm_to_reservoir(r, tone_block(0, 3 * 352 + 100));
  r.producer_done.exchange(true);
  StopFlag stop;
  run_graph_source_stage_bridge(r, h, 352, 0, stop);  // returns by itself
  EXPECT_EQ(r.bridged_blocks.load(), 4u);
  EXPECT_EQ(r.bridged_frames.load(), 3u * 352u + 100u);
  EXPECT_EQ(reservoir_core_frames(r), 0u);
  EXPECT_TRUE(snapshot_stream_handle(h).audio_worker_running);
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_EQ(h.pcm_ingress_frames, 3u * 352u + 100u);
  }
  EXPECT_TRUE(pipeline_test::closes_within(h, 5s));
}

TEST(SourceStageBridge, AStopEndsTheBridgeWithoutAFlush) {
  UdpSink sink;
  SourceReservoir r;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  submit_pcm_to_reservoir(r, tone_block(0, 44100));
  {
    BridgeRun run(r, h);
    ASSERT_TRUE(duv_test::wait_until([&] { return r.bridged_blocks.load() >= 5; }, 5s));
  }
  EXPECT_LT(r.bridged_blocks.load(), 125u);  // paced: far from the whole second at once
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_FALSE(h.flush_requested);
  }
  EXPECT_TRUE(pipeline_test::closes_within(h, 5s));
}

// A block of two seconds: once it is accepted the bridge sleeps toward a
// deadline two seconds away, and the stop must end that sleep at once, not at
// the deadline. (The close then drains the block's packets at their pace.)
TEST(SourceStageBridgeConcurrency, AStopEndsTheWaitForTheBlockDeadlineAtOnce) {
  constexpr uint32_t kTwoSecondBlock = 88200;
  UdpSink sink;
  SourceReservoir r;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  submit_pcm_to_reservoir(r, tone_block(0, kTwoSecondBlock));
  StopFlag stop;
  std::atomic<bool> returned{false};
  std::thread bridge([&] {
    const ThreadFaultStack fault_stack;
    run_graph_source_stage_bridge(r, h, kTwoSecondBlock, 0, stop);
    returned.store(true);
  });
  const bool accepted = duv_test::wait_until([&] { return r.bridged_blocks.load() == 1; }, 5s);
  stop.store(true);
  const bool ended = duv_test::wait_until([&] { return returned.load(); }, 1500ms);
  bridge.join();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(ended) << "the stop waited for the block's deadline";
  EXPECT_EQ(r.bridged_blocks.load(), 1u);
  EXPECT_TRUE(pipeline_test::closes_within(h, 5s));
}

// A bridge that found the reservoir empty sleeps until something happens to
// it: a submit (the block is pushed), the end of input (it ends with a
// flush), a stop (it ends without one). Each case starts once the bridge is
// asleep on the reservoir's input, wherever the event then lands.
TEST(SourceStageBridgeConcurrency, AnEmptyReservoirsWaitEndsOnASubmitTheEndOfInputOrAStop) {
  enum class Event { Submit, EndOfInput, Stop };
  for (const Event event : {Event::Submit, Event::EndOfInput, Event::Stop}) {
    SCOPED_TRACE(static_cast<int>(event));
    UdpSink sink;
    SourceReservoir r;
    StreamHandle h;
    configure_stream_data_path(h, loopback_settings(sink.port));
    pipeline_test::hold_threads(h);  // a requested flush stays in view
    StopFlag stop;
    std::atomic<bool> returned{false};
    std::thread bridge([&] {
      const ThreadFaultStack fault_stack;
      run_graph_source_stage_bridge(r, h, 352, 0, stop);
      returned.store(true);
    });
    const bool asleep = duv_test::wait_until([&] { return r.input.sleepers.load() == 1; }, 5s);
    if (event == Event::Submit) submit_pcm_to_reservoir(r, tone_block(0, 352));
    if (event == Event::EndOfInput) r.producer_done.exchange(true);
    if (event == Event::Stop) stop.store(true);
    const bool woken = duv_test::wait_until(
        [&] { return event == Event::Submit ? r.bridged_blocks.load() == 1 : returned.load(); }, 5s);
    const std::string load = duv_test::host_load_text();
    stop.store(true);
    bridge.join();
    ASSERT_TRUE(asleep) << load;
    EXPECT_TRUE(woken) << load;
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_EQ(h.flush_requested, event == Event::EndOfInput);
  }
}
