#include "pipeline/buffered_fifo_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <ctime>

#include "pipeline/stream_handle_snapshot.h"
#include "support/pipeline_fixture.h"
#include "support/starvation_report.h"

using namespace std::chrono_literals;
using pipeline_test::loopback_settings;
using pipeline_test::tone_block;
using pipeline_test::UdpSink;

TEST(BufferedFifoWorker, SoftCapacityFollowsThePreroll) {
  EXPECT_EQ(buffered_fifo_soft_cap_frames(0), 705600u);
  EXPECT_EQ(buffered_fifo_soft_cap_frames(200000), 705600u);
  EXPECT_EQ(buffered_fifo_soft_cap_frames(441000), 793800u);
  EXPECT_STREQ(buffered_sender_state_name(static_cast<BufferedSenderState>(9)), "Unknown");
}

TEST(BufferedFifoWorker, AStopPadsTheLastPartialPacketAndEnds) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port, 103));
  PcmBlock block = tone_block(0, 500);
  ASSERT_TRUE(push_pcm_or_return(h, block));
  // One packet goes out at once; 148 frames wait in the worker's FIFO.
  ASSERT_TRUE(duv_test::wait_until([&] { return snapshot_stream_handle(h).alac_encoded_packets == 1; }, 5s));
  EXPECT_TRUE(pipeline_test::closes_within(h, 5s));
  EXPECT_EQ(h.alac_encoded_packets, 2u);
  EXPECT_EQ(h.packets_sent, 2u);
}

TEST(BufferedFifoWorker, AStopWithNothingQueuedEndsWithoutAPacket) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port, 103));
  ASSERT_TRUE(request_encoder_flush(h));
  EXPECT_TRUE(pipeline_test::closes_within(h, 5s));
  EXPECT_EQ(h.alac_encoded_packets, 0u);
}

namespace {

constexpr uint64_t kFifoBlock = 44100;

// Pushes up to `seconds` one-second blocks, each as soon as the stream takes
// it (50 ms at most); the number taken.
uint64_t push_seconds_while_taken(StreamHandle& h, uint64_t seconds) {
  uint64_t accepted = 0;
  for (; accepted < seconds; ++accepted) {
    PcmBlock block = tone_block(accepted * kFifoBlock, kFifoBlock);
    if (!duv_test::wait_until([&] { return push_pcm_or_return(h, block); }, 50ms)) break;
  }
  return accepted;
}

}  // namespace

// A long file pushed as fast as the stream takes it: the producer is held
// back once the buffered backlog passes the FIFO's soft capacity, instead of
// the whole file piling up in memory; nothing is dropped.
TEST(BufferedFifoWorker, HoldsTheProducerBackAtTheSoftCapacity) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port, 103));
  const uint64_t accepted = push_seconds_while_taken(h, 60);
  const StreamHandleSnapshot s = snapshot_stream_handle(h);
  EXPECT_LT(accepted, 60u);
  EXPECT_LE(s.pcm_queue_depth * kFifoBlock + s.homepod_queue_frames + s.ddr_cache_frames, 705600u + kFifoBlock);
  EXPECT_EQ(s.pcm_ingress_frames, accepted * kFifoBlock);
  EXPECT_EQ(s.homepod_overwritten_frames, 0u);
  // A plain close (a file's natural end) still plays out what it holds: with
  // the hold-back that is at most the soft capacity (16 s), not the whole file.
  EXPECT_TRUE(pipeline_test::closes_within(h, 30s));
  EXPECT_EQ(h.alac_encoded_packets, (accepted * kFifoBlock + 351) / 352);
}

// A user's stop or a rebuild: what the worker holds (seconds of a file) is
// dropped, not played out, so the close ends at once; only the plain close
// above (a file's natural end) sends all it accepted.
TEST(BufferedFifoWorker, ADiscardingStopDropsTheFifoAndTheSendQueueAndClosesAtOnce) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port, 103));
  const uint64_t accepted = push_seconds_while_taken(h, 12);
  ASSERT_TRUE(duv_test::wait_until([&] { return snapshot_stream_handle(h).ddr_cache_frames > 5 * kFifoBlock; }, 10s));
  discard_queued_stream_audio(h);
  EXPECT_TRUE(pipeline_test::closes_within(h, 3s));
  // Played out, the close would have encoded and sent every accepted frame,
  // paced in real time.
  EXPECT_LT(h.alac_encoded_packets * 352, accepted * kFifoBlock / 2);
}

namespace {

// CPU time the thread has used so far, in milliseconds.
int64_t thread_cpu_ms(std::thread& thread) {
  clockid_t clock = 0;
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return -1;
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

// A full packet queue that no sender will ever take from (its sender ended
// by an exception): the worker waits for the stop instead of retrying at once.
TEST(BufferedFifoWorker, AFullQueueWithNoSenderWaitsForTheStopWithoutSpinning) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port, 103));
  {
    // As a sender leaves the handle when it ended by an exception: started
    // once, no longer running, and never started again.
    std::lock_guard<std::mutex> lock(h.mutex);
    h.sender_started = true;
  }
  for (uint64_t i = 0; i < 3; ++i) {
    PcmBlock block = tone_block(i * 44100, 44100);
    ASSERT_TRUE(duv_test::wait_until([&] { return push_pcm_or_return(h, block); }, 5s));
  }
  ASSERT_TRUE(duv_test::wait_until([&] { return snapshot_stream_handle(h).send_queue_depth == 256; }, 10s));
  // Let the worker reach its wait, then watch it for a second.
  ASSERT_TRUE(duv_test::wait_until([&] { return snapshot_stream_handle(h).ddr_cache_frames > 352; }, 5s));
  const int64_t cpu_before = thread_cpu_ms(h.audio_worker_thread);
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  const int64_t cpu_used = thread_cpu_ms(h.audio_worker_thread) - cpu_before;
  EXPECT_LT(cpu_used, 100) << "the worker spun with nobody to take its packets; " << duv_test::host_load_text();
  EXPECT_TRUE(pipeline_test::closes_within(h, 5s));
}

// The end of the source can be signalled while the translator still carries
// blocks: the worker must neither end nor pad before they arrive.
TEST(BufferedFifoWorker, AFlushWaitsForBlocksTheTranslatorStillCarries) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port, 103));
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.translator_started = true;  // hold the translator back for now
  }
  for (int i = 0; i < 10; ++i) {
    PcmBlock block = tone_block(static_cast<uint64_t>(i) * 1000, 1000);
    ASSERT_TRUE(push_pcm_or_return(h, block));
  }
  ASSERT_TRUE(request_encoder_flush(h));
  ASSERT_TRUE(duv_test::wait_until([&] { return snapshot_stream_handle(h).audio_worker_running; }, 5s));
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.translator_started = false;
    start_homepod_translator(h);
  }
  ASSERT_TRUE(duv_test::wait_until([&] { return snapshot_stream_handle(h).alac_encoded_packets == 29; }, 10s));
  EXPECT_TRUE(pipeline_test::closes_within(h, 10s));
  EXPECT_EQ(h.alac_encoded_packets, 29u);  // 10000 frames: 28 whole packets and one padded
}
