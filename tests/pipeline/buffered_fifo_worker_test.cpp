#include "pipeline/buffered_fifo_worker.h"

#include <gtest/gtest.h>

#include "pipeline/stream_handle_snapshot.h"
#include "pipeline_fixture.h"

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

// A long file pushed as fast as the stream takes it: the producer is held
// back once the buffered backlog passes the FIFO's soft capacity, instead of
// the whole file piling up in memory; nothing is dropped.
TEST(BufferedFifoWorker, HoldsTheProducerBackAtTheSoftCapacity) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port, 103));
  constexpr uint64_t kBlock = 44100;
  uint64_t accepted = 0;
  for (; accepted < 60; ++accepted) {
    PcmBlock block = tone_block(accepted * kBlock, kBlock);
    if (!duv_test::wait_until([&] { return push_pcm_or_return(h, block); }, 50ms)) break;
  }
  const StreamHandleSnapshot s = snapshot_stream_handle(h);
  EXPECT_LT(accepted, 60u);
  EXPECT_LE(s.pcm_queue_depth * kBlock + s.homepod_queue_frames + s.ddr_cache_frames, 705600u + kBlock);
  EXPECT_EQ(s.pcm_ingress_frames, accepted * kBlock);
  EXPECT_EQ(s.homepod_overwritten_frames, 0u);
  // A stopped buffered stream still plays out what it holds: with the
  // hold-back that is at most the soft capacity (16 s), not the whole file.
  EXPECT_TRUE(pipeline_test::closes_within(h, 30s));
  EXPECT_EQ(h.alac_encoded_packets, (accepted * kBlock + 351) / 352);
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
