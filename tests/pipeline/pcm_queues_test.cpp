/*
 * Checks how PCM blocks enter a stream handle, when they are dropped or refused, and how the
 * translator passes them on. Each test configures a handle against a loopback socket and pushes
 * blocks, then reads the queues and counters under the handle's mutex. Tests that count queued
 * blocks hold the threads first, so that nothing drains the queue meanwhile. An accepted block is
 * taken from the caller, while a refused one stays with it and can be offered again.
 */
#include "pipeline/pcm_queues.h"

#include <gtest/gtest.h>

#include "pipeline/stream_handle_snapshot.h"
#include "support/pipeline_fixture.h"

using pipeline_test::hold_threads;
using pipeline_test::loopback_settings;
using pipeline_test::tone_block;
using pipeline_test::UdpSink;

// 250 blocks of 352 frames make 88,000 frames, and one more would make 88,352, past the cap. The
// push still succeeds, at the expense of the oldest block, which counts as both rejected and
// overwritten. Ingress counts all 251 blocks, and the newest keeps its place in the source at
// frame 88,000.
TEST(PcmQueues, RealtimeQueueDropsTheOldestBlockWhenTheFrameCapBinds) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  hold_threads(h);
  for (int i = 0; i < 250; ++i) {
    PcmBlock block = tone_block(0, 352);
    ASSERT_TRUE(push_pcm_or_return(h, block));
    EXPECT_TRUE(block.empty());
  }
  PcmBlock block = tone_block(0, 352);
  EXPECT_TRUE(push_pcm_or_return(h, block));
  std::lock_guard<std::mutex> lock(h.mutex);
  EXPECT_EQ(h.pcm_queue.size(), 250u);
  EXPECT_EQ(h.pcm_queue_frames, 88000u);
  EXPECT_EQ(h.pcm_rejected_blocks, 1u);
  EXPECT_EQ(h.pcm_overwritten_frames, 352u);
  EXPECT_EQ(h.pcm_ingress_frames, 251u * 352u);
  EXPECT_EQ(h.pcm_block_infos.back().source_frame_index, 250u * 352u);
}

// 257 blocks of 100 frames are only 25,700 frames, so the limit of 256 blocks is what drops one.
// The 100,000-frame block then pushes out everything queued and is accepted alone, so the queued
// frame count can exceed the frame cap when a single block does.
TEST(PcmQueues, BlockCapBindsFirstForShortBlocksAndAnOversizedBlockEntersAnEmptyQueue) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  hold_threads(h);
  for (int i = 0; i < 257; ++i) {
    PcmBlock block = tone_block(0, 100);
    ASSERT_TRUE(push_pcm_or_return(h, block));
  }
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_EQ(h.pcm_queue.size(), 256u);
    EXPECT_EQ(h.pcm_rejected_blocks, 1u);
  }
  PcmBlock huge = tone_block(0, 100000);
  EXPECT_TRUE(push_pcm_or_return(h, huge));
  std::lock_guard<std::mutex> lock(h.mutex);
  EXPECT_EQ(h.pcm_queue.size(), 1u);
  EXPECT_EQ(h.pcm_queue_frames, 100000u);
}

// 2004 blocks hold 705,408 frames, under the 705,600 cap and well under 4096 blocks; the next
// would reach 705,760. Here the push returns false, nothing queued is overwritten, and the caller
// still has all 704 samples (352 stereo frames) to retry with.
TEST(PcmQueues, BufferedQueueRefusesWhenFullAndKeepsTheBlockWithTheCaller) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port, 103));
  hold_threads(h);
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_EQ(h.pcm_queue_capacity_blocks, 4096u);
    EXPECT_EQ(h.pcm_queue_max_frames, 705600u);
    EXPECT_EQ(h.homepod_queue_max_frames, 1058400u);
  }
  for (int i = 0; i < 2004; ++i) {
    PcmBlock block = tone_block(0, 352);
    ASSERT_TRUE(push_pcm_or_return(h, block)) << i;
  }
  PcmBlock block = tone_block(0, 352);
  EXPECT_FALSE(push_pcm_or_return(h, block));
  EXPECT_EQ(block.size(), 704u);
  std::lock_guard<std::mutex> lock(h.mutex);
  EXPECT_EQ(h.pcm_queue.size(), 2004u);
  EXPECT_EQ(h.pcm_rejected_blocks, 1u);
  EXPECT_EQ(h.pcm_overwritten_frames, 0u);
}

struct RefusalCase {
  const char* name;
  bool bound;
  int32_t lane;
  bool closed;
};

class PushRefusalTest : public testing::TestWithParam<RefusalCase> {};

// Every refusal leaves the block with the caller and starts no thread; a
// handle without a bound data socket refuses too, rather than swallowing
// blocks that could never be sent.
TEST_P(PushRefusalTest, RefusesWithoutTakingOrStartingThreads) {
  const RefusalCase& c = GetParam();
  UdpSink sink;
  StreamHandle h;
  // Port 0 is what leaves the data socket unbound.
  StreamDataPathSettings settings = loopback_settings(c.bound ? sink.port : 0, 96, c.lane);
  if (c.lane == 0) settings.frames_per_packet = 4096;  // no lane encodes that packet size
  configure_stream_data_path(h, settings);
  if (c.closed) {
    ASSERT_TRUE(close_stream_handle(h));
  }
  PcmBlock block = tone_block(0, 352);
  EXPECT_FALSE(push_pcm_or_return(h, block));
  EXPECT_EQ(block.size(), 704u);
  std::lock_guard<std::mutex> lock(h.mutex);
  EXPECT_TRUE(h.pcm_queue.empty());
  // A refused block must not advance the ingress count, from which later blocks take their source
  // index.
  EXPECT_EQ(h.pcm_ingress_frames, 0u);
  EXPECT_FALSE(h.translator_thread.joinable());
  EXPECT_FALSE(h.audio_worker_thread.joinable());
}

// Each case breaks one condition and keeps the other two good, so a refusal can be traced to its
// cause. The names become test name suffixes, which GoogleTest limits to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Refusals, PushRefusalTest,
                         testing::Values(RefusalCase{"unbound_socket", false, 2, false},
                                         RefusalCase{"unavailable_encoder", true, 0, false},
                                         RefusalCase{"closed_handle", true, 2, true}),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(PcmQueues, UnavailableEncoderIsRecordedInTheLastEventText) {
  UdpSink sink;
  StreamHandle h;
  StreamDataPathSettings settings = loopback_settings(sink.port, 96, 0);
  settings.frames_per_packet = 4096;
  configure_stream_data_path(h, settings);
  EXPECT_NE(h.proof.m2_text.find("ALAC encoder unavailable; refusing to mark M2 audio-renderable."), std::string::npos);
  PcmBlock block = tone_block(0, 352);
  EXPECT_FALSE(push_pcm_or_return(h, block));
  // Searching backwards from position 0 matches only a prefix: the refused push puts its own
  // message at the front of the text.
  EXPECT_EQ(h.proof.m2_text.rfind("ALAC encoder unavailable; refusing raw PCM fallback. ", 0), 0u);
  EXPECT_FALSE(request_encoder_flush(h));
}

// The flush must start the threads itself, since no push has come before it to do so.
TEST(PcmQueues, FlushStartsBothThreadsWithoutAnyBlockAndIsRefusedAfterClose) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  ASSERT_TRUE(request_encoder_flush(h));
  {
    const StreamHandleSnapshot s = snapshot_stream_handle(h);
    EXPECT_TRUE(s.translator_running);
    EXPECT_TRUE(s.audio_worker_running);
  }
  ASSERT_TRUE(pipeline_test::closes_within(h, std::chrono::seconds(5)));
  EXPECT_FALSE(request_encoder_flush(h));
  PcmBlock block = tone_block(0, 352);
  EXPECT_FALSE(push_pcm_or_return(h, block));
}

TEST(Translator, CutsAnOverlongBlockToItsNewestFramesAndAdvancesItsIndex) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  {
    // The worker is marked as started before the push, which could otherwise start it and let it
    // take the translated block before the checks below see it.
    std::lock_guard<std::mutex> lock(h.mutex);
    h.audio_worker_started = true;  // only the translator runs
    start_homepod_translator(h);
  }
  // Longer than the realtime frame cap, but accepted because the queue is empty.
  PcmBlock block = tone_block(0, 200000);
  ASSERT_TRUE(push_pcm_or_return(h, block));
  ASSERT_TRUE(duv_test::wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(h.mutex);
        return !h.homepod_queue.empty();
      },
      std::chrono::seconds(5)));
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    // Of 200,000 frames the newest 176,400 remain, so the first 23,600 are cut and the source
    // index moves from 0 to 23,600. Comparing with a tone generated from that frame shows that the
    // head was removed, not the tail.
    EXPECT_EQ(h.homepod_queue.front().size(), 2u * 176400u);
    EXPECT_EQ(h.homepod_block_infos.front().source_frame_index, 23600u);
    EXPECT_EQ(h.homepod_block_infos.front().frames, 176400u);
    EXPECT_EQ(h.homepod_queue.front(), tone_block(23600, 176400));
  }
  ASSERT_TRUE(pipeline_test::closes_within(h, std::chrono::seconds(5)));
}
