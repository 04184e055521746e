// Stop, flush and close of a running StreamHandle: every scenario ends in
// bounded time (a watchdog aborts the run otherwise).
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <chrono>

#include "pipeline/packet_handover.h"
#include "pipeline/stream_handle_move.h"
#include "pipeline/stream_handle_snapshot.h"
#include "support/pipeline_fixture.h"

using namespace std::chrono_literals;
using pipeline_test::closes_within;
using pipeline_test::loopback_settings;
using pipeline_test::tone_block;
using pipeline_test::UdpSink;

namespace {

double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void push_frames(StreamHandle& h, uint64_t frames, uint64_t block_frames = 352) {
  for (uint64_t first = 0; first < frames; first += block_frames) {
    PcmBlock block = tone_block(first, block_frames);
    ASSERT_TRUE(push_pcm_or_return(h, block));
  }
}

bool no_thread_joinable(StreamHandle& h) {
  return !h.translator_thread.joinable() && !h.audio_worker_thread.joinable() && !h.sender_thread.joinable();
}

}  // namespace

TEST(StreamHandleClose, ANeverStartedHandleClosesOnceAndRecordsItsSummary) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  ASSERT_NE(h.data_socket, -1);
  EXPECT_TRUE(close_stream_handle(h));
  EXPECT_EQ(h.data_socket, -1);
  const std::string summary = h.proof.m2_text;
  EXPECT_NE(summary.find(" pcm_residual_tail_discarded_on_close=true pcm_ingress_frames=0"), std::string::npos);
  EXPECT_NE(summary.find(" audio_worker_exception=false audio_worker_exception_detail=none"), std::string::npos);
  EXPECT_TRUE(close_stream_handle(h));
  EXPECT_EQ(h.proof.m2_text, summary);
}

// The cache holds more than a packet but never reached the startup gate: the
// worker can make no packet, and must still end when stopped.
TEST(StreamHandleClose, StopBeforeTheStartupGateWasEverMetEnds) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  push_frames(h, 4 * 352);  // 1408 frames: at least 354, below the 2646-frame gate
  ASSERT_TRUE(duv_test::wait_until([&] { return snapshot_stream_handle(h).ddr_cache_frames == 1408; }, 5s));
  EXPECT_TRUE(closes_within(h, 5s));
  EXPECT_EQ(h.alac_encoded_packets, 0u);
  EXPECT_TRUE(no_thread_joinable(h));
}

// Two seconds of audio queued at once: on close the worker drains it at the
// sender's pace, waiting for the sender rather than spinning on a full packet
// queue. Measured on the worker thread's own CPU clock over part of the drain.
TEST(StreamHandleClose, DrainingAFullPacketQueueWaitsForTheSender) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  push_frames(h, 88000);
  ASSERT_TRUE(duv_test::wait_until(
      [&] {
        const StreamHandleSnapshot s = snapshot_stream_handle(h);
        return s.homepod_translated_frames == 88000 && s.homepod_queue_frames == 0;
      },
      5s));
  clockid_t worker_clock{};
  ASSERT_EQ(pthread_getcpuclockid(h.audio_worker_thread.native_handle(), &worker_clock), 0);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    (void)close_stream_handle(h);
    closed = true;
  });
  const double cpu_start = thread_cpu_seconds(worker_clock);
  std::this_thread::sleep_for(400ms);
  const bool still_draining = !closed.load();
  const double worker_cpu = thread_cpu_seconds(worker_clock) - cpu_start;
  ASSERT_TRUE(duv_test::wait_until([&] { return closed.load(); }, 10s));
  closer.join();
  // Encoding and sealing take a fraction of the window (about a third under
  // the sanitizers); a worker spinning on the full queue takes all of it. A
  // machine slow enough to have sent most of the audio before the close
  // leaves too short a drain to judge, but never a lost packet.
  if (still_draining) {
    EXPECT_LT(worker_cpu, 0.25) << "the worker used " << worker_cpu << " s of CPU in 0.4 s of drain";
  }
  EXPECT_GE(h.packets_sent, 88000u / 352 - 1);
}

TEST(StreamHandleClose, QueuedBlocksAreDiscardedAndReportedAtClose) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  push_frames(h, 100 * 352);
  EXPECT_TRUE(closes_within(h, 10s));
  EXPECT_NE(h.proof.m2_text.find(" pcm_ingress_frames=35200 pcm_queued_blocks=100"), std::string::npos);
  EXPECT_TRUE(no_thread_joinable(h));
  PcmBlock late = tone_block(0, 352);
  EXPECT_FALSE(push_pcm_or_return(h, late));
}

TEST(StreamHandleClose, AWorkerExceptionClearsTheBufferProgressProof) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  ASSERT_TRUE(request_encoder_flush(h));
  record_audio_worker_exception(h, "std_exception=boom", " audio_worker_exception=true ");
  EXPECT_TRUE(closes_within(h, 5s));
  EXPECT_FALSE(h.proof.m10);
  EXPECT_NE(h.proof.m10_text.find(" audio_worker_exception=true std_exception=boom"), std::string::npos);
  EXPECT_NE(h.proof.m2_text.find("audio_worker_exception_detail=std_exception=boom"), std::string::npos);
}

// A close that gave up half way (here: flags that claim a finished close while
// the threads still run) must not leave a thread behind the destroyed handle.
TEST(StreamHandleClose, DestroyJoinsThreadsThatAFailedCloseLeftRunning) {
  UdpSink sink;
  auto h = std::make_unique<StreamHandle>();
  configure_stream_data_path(*h, loopback_settings(sink.port));
  push_frames(*h, 20 * 352);
  {
    std::lock_guard<std::mutex> lock(h->mutex);
    h->closed = h->sender_stop = h->pipeline_stop = true;
  }
  EXPECT_TRUE(close_stream_handle(*h));  // looks closed already
  EXPECT_TRUE(h->translator_thread.joinable());
  destroy_stream_handle(*h);
  EXPECT_TRUE(no_thread_joinable(*h));
  h.reset();
}

TEST(StreamHandleMove, TheMovedHandleStreamsAndTheMovedFromOneIsInert) {
  UdpSink sink;
  StreamHandle built;
  configure_stream_data_path(built, loopback_settings(sink.port, 103));
  const int socket = built.data_socket;
  StreamHandle target;
  move_assign_stream_handle(target, built);
  EXPECT_EQ(target.data_socket, socket);
  EXPECT_EQ(target.pcm_queue_capacity_blocks, 4096u);
  EXPECT_EQ(target.homepod_queue_max_frames, 1058400u);
  EXPECT_EQ(target.epoch.sequence, 100u);
  EXPECT_EQ(built.data_socket, -1);
  EXPECT_TRUE(built.closed);
  EXPECT_EQ(built.alac_encoder, nullptr);
  PcmBlock block = tone_block(0, 352);
  EXPECT_FALSE(push_pcm_or_return(built, block));
  destroy_stream_handle(built);
  EXPECT_TRUE(push_pcm_or_return(target, block));
  EXPECT_TRUE(closes_within(target, 5s));
  EXPECT_EQ(target.data_socket, -1);
}
