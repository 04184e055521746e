// The live audio worker sleeps until something can give it work. With the
// packet queue at its refill target that is the sender taking a packet, or
// anything else that empties the queue: a soft re-anchor clears it, and must
// wake the worker, or a stream whose source has gone quiet would stop while
// its cache still holds audio.
#include <gtest/gtest.h>

#include "pipeline/audio_worker_config.h"
#include "pipeline/stream_handle_snapshot.h"
#include "support/pipeline_fixture.h"
#include "session/stream_reanchor.h"

using namespace std::chrono_literals;
using pipeline_test::closes_within;
using pipeline_test::loopback_settings;
using pipeline_test::tone_block;
using pipeline_test::UdpSink;

namespace {

struct ClearCase {
  const char* name;
  bool finish_unflushed;  // finish drops what the worker made meanwhile and resumes the sender
};

class AudioWorkerWakeConcurrency : public testing::TestWithParam<ClearCase> {};

TEST_P(AudioWorkerWakeConcurrency, RefillsAPacketQueueThatAReanchorCleared) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  ASSERT_TRUE(h.sender_enabled);
  const uint64_t refill_target = read_audio_worker_config(h.packet_refill_source_kind, {}, 1).refill_target;
  auto queued = [&h] {
    std::lock_guard<std::mutex> lock(h.mutex);
    return static_cast<uint64_t>(h.packet_queue.size());
  };
  // A paused sender takes nothing: the queue fills to its target and the
  // worker's cache keeps the rest of one second of audio.
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  ASSERT_TRUE(prepare_soft_rtp_reanchor(h, seq, timestamp, "test"));
  constexpr uint64_t kFrames = 352 * 125;
  for (uint64_t first = 0; first < kFrames; first += 352) {
    PcmBlock block = tone_block(first, 352);
    ASSERT_TRUE(push_pcm_or_return(h, block));
  }
  ASSERT_TRUE(duv_test::wait_until(
      [&] {
        const StreamHandleSnapshot s = snapshot_stream_handle(h);
        return s.homepod_translated_frames == kFrames && s.homepod_queue_frames == 0 && queued() == refill_target;
      },
      10s));
  // From here on no block arrives: only the re-anchor's clear can wake the worker.
  if (GetParam().finish_unflushed) {
    finish_soft_rtp_reanchor(h, false, "test");
    EXPECT_TRUE(duv_test::wait_until([&] { return snapshot_stream_handle(h).rtp_packets >= refill_target; }, 10s));
  } else {
    ASSERT_TRUE(prepare_soft_rtp_reanchor(h, seq, timestamp, "test again"));
    EXPECT_TRUE(duv_test::wait_until([&] { return queued() == refill_target; }, 10s));
    EXPECT_EQ(snapshot_stream_handle(h).rtp_packets, 0u);
    finish_soft_rtp_reanchor(h, true, "test again");
  }
  EXPECT_TRUE(closes_within(h, 10s));
}

// A close while a re-anchor holds the sender paused: the stopped sender will
// take nothing more, so the worker must not wait for room in the full queue.
TEST(AudioWorkerWakeConcurrency, ACloseDuringAnUnfinishedReanchorEnds) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  ASSERT_TRUE(prepare_soft_rtp_reanchor(h, seq, timestamp, "test"));
  for (uint64_t first = 0; first < 352 * 125; first += 352) {
    PcmBlock block = tone_block(first, 352);
    ASSERT_TRUE(push_pcm_or_return(h, block));
  }
  ASSERT_TRUE(duv_test::wait_until([&] { return snapshot_stream_handle(h).alac_encoded_packets > 0; }, 10s));
  EXPECT_TRUE(closes_within(h, 10s));
  EXPECT_EQ(snapshot_stream_handle(h).rtp_packets, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioWorkerWakeConcurrency,
                         testing::Values(ClearCase{"prepare_clears_the_queue", false},
                                         ClearCase{"unflushed_finish_clears_it_and_resumes", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
