// The buffered (type 103) file pump: pre-roll bursts, then the media pace
// (on a stepped clock, exactly); refusals retried without loss; a stream that
// is gone ends the pump.
#include <gtest/gtest.h>

#include "pipeline/source_reservoir.h"
#include "support/audio_file_fixture.h"
#include "sources/buffered_file_pump.h"
#include "support/pump_watchdog.h"
#include "support/runtime_log_capture.h"
#include "support/stepped_sender_clock.h"

namespace {

using namespace std::chrono_literals;

// Records what it took; refuses the block at refuse_at_block `refusals` times,
// and is gone from block gone_at_block on.
struct RecordingSink {
  uint64_t refuse_at_block = UINT64_MAX;
  uint64_t refusals = 0;
  uint64_t gone_at_block = UINT64_MAX;
  std::vector<int16_t> taken;
  std::vector<uint64_t> block_frames;
  std::atomic<uint64_t> attempts{0};
  int flushes = 0;

  BufferedPcmSink sink() {
    return {[this](std::vector<int16_t>& block) {
              ++attempts;
              const uint64_t index = block_frames.size();
              if (index >= gone_at_block) return BufferedPush::StreamGone;
              if (index == refuse_at_block && refusals > 0) {
                --refusals;
                return BufferedPush::Refused;
              }
              taken.insert(taken.end(), block.begin(), block.end());
              block_frames.push_back(block.size() / 2);
              block.clear();
              return BufferedPush::Accepted;
            },
            [this] { ++flushes; }};
  }
};

// The media time of a frame count at 44.1 kHz, rounded down to the nanosecond.
int64_t exact_media_ns(uint64_t frames) {
  return static_cast<int64_t>(static_cast<unsigned __int128>(frames) * 1'000'000'000 / 44100);
}

std::vector<int16_t> ramp(uint64_t frames) {
  std::vector<int16_t> pcm(2 * frames);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 7);
  return pcm;
}

class BufferedFilePumpConcurrency : public testing::Test {
 protected:
  BufferedFilePumpConcurrency() { init_source_reservoir(reservoir_); }
  duv_test::ScopedTempCwd dir_;
  duv_test::RuntimeLogCapture log_;
  SourceReservoir reservoir_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> resume_{0};
  const Type103BufferedPlan plan_{
      .accelerated_preroll_frames = 20000, .source_burst_frames = 5632, .bridge_burst_blocks = 16, .burst_rate_x1000 = 3000};
};

TEST_F(BufferedFilePumpConcurrency, RefusedBlocksAreRetriedAndNoFrameIsLost) {
  const std::vector<int16_t> pcm = ramp(30000);
  RecordingSink sink;
  sink.refuse_at_block = 2;
  sink.refusals = 130;
  StopWhen watchdog(stop_, nullptr, 10s);
  SteppedSenderClock clock;
  const int64_t start = clock.now;
  pump_buffered_pcm(pcm, sink.sink(), reservoir_, plan_, stop_, 0, &resume_, clock.clock());
  EXPECT_FALSE(watchdog.timed_out());
  EXPECT_EQ(sink.taken, pcm);
  EXPECT_EQ(sink.flushes, 1);
  EXPECT_EQ(resume_.load(), 30000u);
  // Four pre-roll bursts (the last ends past 20000), then 704-frame blocks.
  EXPECT_EQ(std::vector<uint64_t>(sink.block_frames.begin(), sink.block_frames.begin() + 5),
            (std::vector<uint64_t>{5632, 5632, 5632, 5632, 704}));
  EXPECT_EQ(reservoir_.ingress_frames.load(), 30000u);
  EXPECT_TRUE(reservoir_.producer_done.load());
  const auto retries = log_.texts_with("qoT103 DIRECT_BUFFERED_SOURCE_BACKPRESSURE");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0], "qoT103 DIRECT_BUFFERED_SOURCE_BACKPRESSURE: retries=1 frame_pos=11264 lane=0 "
                        "action=retry_same_internal_jumbo_no_drop no_loss_fifo=true");
  EXPECT_TRUE(retries[1].starts_with("qoT103 DIRECT_BUFFERED_SOURCE_BACKPRESSURE: retries=129 ")) << retries[1];
  EXPECT_EQ(log_.texts_with("qoT103 ACCELERATED_PREROLL_TRANSFER_FILLED").at(0),
            "qoT103 ACCELERATED_PREROLL_TRANSFER_FILLED: frame_pos=22528 target_preroll_frames=20000 accepted_blocks=4 "
            "backpressure_retries=130 next=normal_buffered_transfer");
  EXPECT_EQ(log_.texts_with("qoT103 DIRECT_BUFFERED_SOURCE_NORMAL_PACE").size(), 1u);
  EXPECT_EQ(log_.texts_with("qoT103 DIRECT_BUFFERED_NATURAL_EOF_REACHED").at(0),
            "qoT103 DIRECT_BUFFERED_NATURAL_EOF_REACHED: frame_pos=30000 total_frames=30000 accepted_blocks=15 "
            "backpressure_retries=130 producer_done=true requesting_encoder_flush=true");
  // Each refusal pauses 1 ms. The media pace after the pre-roll (ten 704-frame
  // blocks that wait, 15,963,718 ns each to the nanosecond, then the last 432
  // frames) counts from the pump's start, which the 130 ms of refusals used
  // up: the blocks due by then go at once, and the run ends when the ten
  // blocks' media time is over, not 130 ms later.
  std::vector<int64_t> asked_at, targets;
  for (int64_t i = 0; i < 130; ++i) {
    asked_at.push_back(start + i * 1'000'000);
    targets.push_back(start + (i + 1) * 1'000'000);
  }
  int64_t now = start + 130'000'000;
  for (int64_t k = 1; k <= 10; ++k) {
    asked_at.push_back(now);
    targets.push_back(start + exact_media_ns(k * 704));
    now = std::max(now, targets.back());
  }
  EXPECT_EQ(clock.waits, targets);
  EXPECT_EQ(clock.asked_at, asked_at);
  EXPECT_EQ(clock.now, start + 159'637'188);
}

// A minute of blocks at the media pace takes a minute of the clock, to the
// nanosecond: each block's wait counts from the start by the exact media time
// of every frame pushed since, so the rounding of one block's time never adds
// up (a whole-microsecond block time ran 45 ppm fast, 2.7 ms a minute).
TEST_F(BufferedFilePumpConcurrency, TheMediaPaceKeepsExactTimeOverAMinute) {
  constexpr uint64_t kFrames = 60 * 44100;
  const std::vector<int16_t> pcm = ramp(kFrames);
  RecordingSink sink;
  SteppedSenderClock clock;
  const int64_t start = clock.now;
  pump_buffered_pcm(pcm, sink.sink(), reservoir_, plan_, stop_, 0, &resume_, clock.clock());
  EXPECT_EQ(sink.taken, pcm);
  // The pre-roll bursts (4 x 5632 frames) pause 1 ms only and leave the pace
  // from the start untouched; every block after them but the last waits.
  const uint64_t last_block = (kFrames - 4 * 5632) % 704 == 0 ? 704 : (kFrames - 4 * 5632) % 704;
  const uint64_t paced = kFrames - 4 * 5632 - last_block;
  ASSERT_FALSE(clock.waits.empty());
  EXPECT_EQ(clock.waits.back(), start + exact_media_ns(paced));
  EXPECT_EQ(clock.now, start + exact_media_ns(paced));
  for (size_t i = 1; i < clock.waits.size(); ++i) ASSERT_GE(clock.waits[i], clock.waits[i - 1]) << i;
}

TEST_F(BufferedFilePumpConcurrency, AStreamThatIsGoneEndsThePumpInsteadOfRetrying) {
  const std::vector<int16_t> pcm = ramp(30000);
  RecordingSink sink;
  sink.gone_at_block = 2;
  StopWhen watchdog(stop_, nullptr, 10s);
  pump_buffered_pcm(pcm, sink.sink(), reservoir_, plan_, stop_, 0, &resume_);
  EXPECT_FALSE(watchdog.timed_out());
  EXPECT_EQ(sink.attempts, 3u);
  EXPECT_EQ(resume_.load(), 11264u);
  EXPECT_EQ(sink.flushes, 1);
  EXPECT_EQ(log_.texts_with("qoT103 DIRECT_BUFFERED_STOPPED_BEFORE_EOF").at(0),
            "qoT103 DIRECT_BUFFERED_STOPPED_BEFORE_EOF: frame_pos=11264 total_frames=30000 accepted_blocks=2 "
            "backpressure_retries=0 producer_done=true requesting_encoder_flush=true");
  EXPECT_EQ(log_.texts_with("qoT103 DIRECT_BUFFERED_SOURCE_STREAM_GONE").size(), 1u);
}

TEST_F(BufferedFilePumpConcurrency, AStopWhileRefusedDoesNotCountTheBlock) {
  const std::vector<int16_t> pcm = ramp(30000);
  RecordingSink sink;
  sink.refuse_at_block = 1;
  sink.refusals = UINT64_MAX;
  StopWhen stopper(stop_, [&] { return sink.attempts > 20; }, 10s);
  pump_buffered_pcm(pcm, sink.sink(), reservoir_, plan_, stop_, 0, &resume_);
  EXPECT_FALSE(stopper.timed_out());
  EXPECT_EQ(sink.block_frames.size(), 1u);
  EXPECT_EQ(resume_.load(), 5632u);
  EXPECT_EQ(reservoir_.ingress_frames.load(), 5632u);
  EXPECT_TRUE(log_.texts_with("qoT103 DIRECT_BUFFERED_STOPPED_BEFORE_EOF: frame_pos=5632 ").size() == 1);
}

TEST_F(BufferedFilePumpConcurrency, AResumedPumpBuildsItsPreRollFromWhereItStarts) {
  const std::vector<int16_t> pcm = ramp(80000);
  RecordingSink sink;
  StopWhen watchdog(stop_, nullptr, 10s);
  pump_buffered_pcm(pcm, sink.sink(), reservoir_, plan_, stop_, 50000, &resume_);
  EXPECT_FALSE(watchdog.timed_out());
  EXPECT_EQ(sink.taken, std::vector<int16_t>(pcm.begin() + 2 * 50000, pcm.end()));
  EXPECT_EQ(resume_.load(), 80000u);
  EXPECT_EQ(reservoir_.ingress_frames.load(), 30000u);
  // The rebuilt receiver gets its whole pre-roll in bursts before the media pace.
  ASSERT_GE(sink.block_frames.size(), 5u);
  EXPECT_EQ(std::vector<uint64_t>(sink.block_frames.begin(), sink.block_frames.begin() + 5),
            (std::vector<uint64_t>{5632, 5632, 5632, 5632, 704}));
  EXPECT_EQ(log_.texts_with("qoT103 ACCELERATED_PREROLL_TRANSFER_FILLED").at(0),
            "qoT103 ACCELERATED_PREROLL_TRANSFER_FILLED: frame_pos=72528 target_preroll_frames=20000 accepted_blocks=4 "
            "backpressure_retries=0 next=normal_buffered_transfer");
}

TEST_F(BufferedFilePumpConcurrency, AStartBeyondTheEndPushesNothing) {
  RecordingSink sink;
  pump_buffered_pcm(ramp(1000), sink.sink(), reservoir_, plan_, stop_, 5000, &resume_);
  EXPECT_EQ(sink.attempts, 0u);
  EXPECT_EQ(resume_.load(), 1000u);
  EXPECT_EQ(log_.texts_with("qoT103 DIRECT_BUFFERED_NATURAL_EOF_REACHED: frame_pos=1000 total_frames=1000 ").size(), 1u);
}

}  // namespace
