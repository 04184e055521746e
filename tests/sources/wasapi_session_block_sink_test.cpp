// The worker's block sink: when it arms a new generation, what it submits, and when it stops.
#include "sources/wasapi_session_block_sink.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Holds what the sink works on, and records resets and log lines. The sink is built from the other
// members and its callbacks capture this, so it must stay declared after them and the fixture must
// not be copied or moved.
struct SinkFixture {
  SinkFixture() { init_source_reservoir(reservoir); }

  uint64_t last_armed = 0;
  std::vector<std::pair<uint64_t, uint64_t>> resets;  // source and device generations
  SourceReservoir reservoir;
  std::vector<std::string> lines;
  WasapiSourceMachine machine;
  std::atomic<bool> stop{false};
  WasapiSessionBlockSink sink{last_armed,
                              [this](uint64_t generation, uint64_t device_generation, const std::string&) {
                                resets.emplace_back(generation, device_generation);
                              },
                              reservoir,
                              machine,
                              stop,
                              [this](const std::string& line) { lines.push_back(line); }};

  bool deliver(uint64_t generation, bool first, std::vector<int16_t> samples) {
    qom::WasapiLoopbackBlockInfo info;
    info.source_generation = generation;
    // Integer division gives device generation 10 for source generation 1 and 11 for both 2 and 3,
    // so a source change without a device change is covered too.
    info.device_generation = 10 + generation / 2;  // generations 2 and 3 on one output
    info.source_epoch_first_block = first;
    return on_wasapi_loopback_block(sink, samples, 44100, 2, info);
  }
};

TEST(WasapiSessionBlockSink, ArmsOncePerGenerationAndSubmitsEveryBlock) {
  SinkFixture f;
  const std::vector<int16_t> tone{1000, -1000, 1000, -1000};
  const struct {
    uint64_t generation;
    bool first;
    bool arms;
  } blocks[] = {{1, true, true}, {1, false, false}, {1, false, false},
                {2, true, true}, {2, false, false}, {3, false, true},  // a generation change arms even without the flag
                {3, true, true}};                                      // and a first-block flag arms even within one
  // Four of the seven blocks arm, giving the pairs (1,10), (2,11), (3,11) and (3,11).
  std::vector<std::pair<uint64_t, uint64_t>> expected_resets;
  for (const auto& b : blocks) {
    EXPECT_TRUE(f.deliver(b.generation, b.first, tone));
    if (b.arms) expected_resets.emplace_back(b.generation, 10 + b.generation / 2);
  }
  EXPECT_EQ(f.resets, expected_resets);
  // Seven blocks of four interleaved stereo samples are 14 frames. The arming blocks are included,
  // so arming does not swallow its own block.
  EXPECT_EQ(f.reservoir.ingress_frames.load(), std::size(blocks) * tone.size() / 2);
  EXPECT_EQ(reservoir_adaptive_frames(f.reservoir), std::size(blocks) * tone.size() / 2);
  EXPECT_EQ(f.last_armed, 3u);
  ASSERT_FALSE(f.lines.empty());
  EXPECT_EQ(f.lines.front(),
            "duVUrav WASAPI_SOURCE_GENERATION_ARMED: source_generation=1 source_epoch_first_block=true "
            "legacy_reservoir_path=true h11o_epoch_reset=true airplay_transport_preserved=true");
}

TEST(WasapiSessionBlockSink, StopFlagRefusesAfterSubmitting) {
  SinkFixture f;
  f.stop.store(true);
  // The flag is looked at after the block has been submitted, so the call returns false although
  // its single stereo frame is already in the reservoir.
  EXPECT_FALSE(f.deliver(1, true, {5, 5}));
  EXPECT_EQ(f.reservoir.ingress_frames.load(), 1u);  // the one frame entered
}

TEST(WasapiSessionBlockSink, RmsLevel) {
  // An empty block reads 0.0 instead of dividing by zero. Samples are scaled by 32768, so 16384
  // gives 0.5, and two full-scale samples out of four give sqrt(2 / 4).
  EXPECT_EQ(block_rms_level({}), 0.0);
  EXPECT_DOUBLE_EQ(block_rms_level({16384, -16384}), 0.5);
  EXPECT_DOUBLE_EQ(block_rms_level({-32768, -32768, 0, 0}), std::sqrt(0.5));
}

}  // namespace
