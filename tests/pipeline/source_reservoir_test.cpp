/*
 * Follows PCM from submission to block reads. Submitted blocks are metered and counted and enter a
 * growing FIFO of a hot and a cold part; ingest_from_fifo moves samples on into the core, and
 * read_block takes whole blocks out of it. The FIFO's sizes and capacity count interleaved samples
 * while ingest_from_fifo and read_block take frames, so stereo figures differ by a factor of two.
 * The last tests drive the slow level correction, which adds frames while the stock is below its
 * target and depends on two environment switches.
 */
#include "pipeline/source_reservoir.h"

#include <gtest/gtest.h>

#include <numeric>

#include "support/test_support.h"

namespace {

// The count is in samples, not frames. Past 32767 the values wrap to -32768, so the very long
// ramps repeat themselves, and the test that uses them checks sizes only.
std::vector<int16_t> ramp(size_t count, int16_t start = 0) {
  std::vector<int16_t> v(count);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Both channels get the same value: 352 frames give 704 samples.
std::vector<int16_t> constant_block(size_t frames, int16_t value) { return std::vector<int16_t>(2 * frames, value); }

}  // namespace

TEST(AdaptivePcmFifo, KeepsTheNewestQuarterSecondHotAndReadsColdFirst) {
  AdaptivePcmFifo fifo = make_adaptive_pcm_fifo(44100, 2);
  const std::vector<int16_t> in = ramp(30000);
  append_samples(fifo, in.data(), in.size());
  // A quarter second of stereo is 44100 * 2 / 4 = 22050 samples; the 7950 older ones have moved to
  // cold.
  EXPECT_EQ(fifo.hot.size(), 22050u);
  EXPECT_EQ(fifo.cold.size(), 7950u);
  const std::vector<int16_t> out = read_samples(fifo, 10000);
  ASSERT_EQ(out.size(), 10000u);
  // Order must hold across the seam: 7950 samples come from cold and the next 2050 from hot. The
  // 20000 that remain are 10000 stereo frames.
  EXPECT_EQ(out, std::vector<int16_t>(in.begin(), in.begin() + 10000));
  EXPECT_EQ(adaptive_fifo_frames(fifo), 10000u);
}

TEST(AdaptivePcmFifo, GrowsInQuarterSecondStepsToEightSecondsThenDropsTheOldest) {
  AdaptivePcmFifo fifo = make_adaptive_pcm_fifo(44100, 2);
  EXPECT_EQ(fifo.capacity, 66150u);
  std::vector<int16_t> in = ramp(66151);
  append_samples(fifo, in.data(), in.size());
  // One sample more than the starting 66150 costs a whole step of 22050.
  EXPECT_EQ(fifo.capacity, 88200u);
  EXPECT_EQ(fifo.grow_events, 1u);
  in = ramp(705600 - 66151 + 100);
  append_samples(fifo, in.data(), in.size());
  EXPECT_EQ(fifo.capacity, 705600u);
  // That is 29 steps in all, ending at eight seconds of stereo. The two appends total 705700
  // samples, so 100 find no room.
  EXPECT_EQ(fifo.grow_events, (705600u - 66150u) / 22050u);
  EXPECT_EQ(fifo.samples_dropped, 100u);
  EXPECT_EQ(fifo.hot.size() + fifo.cold.size(), 705600u);
}

TEST(HanoiCore, ReadsWholeBlocksOnlyAndTakesGivenBackBlocksFirst) {
  AdaptivePcmFifo fifo = make_adaptive_pcm_fifo(44100, 2);
  HanoiCore core = make_hanoi_core(44100, 2);
  const std::vector<int16_t> in = ramp(703);
  append_samples(fifo, in.data(), in.size());
  // The unpaired last sample moves along without being counted: 703 samples report 351 frames, yet
  // stages[3] holds all 703.
  EXPECT_EQ(ingest_from_fifo(core, fifo, 1000), 351u);
  // 352 frames need 704 samples. Being one short, the read returns nothing and must also take
  // nothing, or the later block would lose its start.
  EXPECT_TRUE(read_block(core, 352).empty());
  EXPECT_EQ(core.stages[3].size(), 703u);
  const int16_t one = 703;
  append_samples(fifo, &one, 1);
  (void)ingest_from_fifo(core, fifo, 1000);
  const std::vector<int16_t> block = read_block(core, 352);
  ASSERT_EQ(block, ramp(704));
  // A block handed back has to come out again unchanged, so that a refused block can be offered
  // again without loss.
  return_block_to_front(core, block);
  EXPECT_EQ(read_block(core, 352), block);
  EXPECT_TRUE(read_block(core, 0).empty());
}

TEST(SourceReservoir, SubmissionsEnterInOrderAndCountFramesAndLevels) {
  SourceReservoir r;
  submit_pcm_to_reservoir(r, std::vector<int16_t>{});
  EXPECT_EQ(r.ingress_frames.load(), 0u);
  submit_pcm_to_reservoir(r, ramp(700, 1));
  submit_pcm_to_reservoir(r, std::vector<int16_t>{32767, -32768});
  // The ramp gives 350 frames and the pair one more; the empty block adds none.
  EXPECT_EQ(r.ingress_frames.load(), 351u);
  EXPECT_EQ(reservoir_adaptive_frames(r), 351u);
  std::lock_guard<std::mutex> lock(r.mutex);
  EXPECT_EQ(r.level.samples, 702u);
  // Both ends of the int16_t range count as clipped.
  EXPECT_EQ(r.level.clip_samples, 2u);
  EXPECT_DOUBLE_EQ(r.level.peak, 1.0);
  (void)ingest_from_fifo(r.core, r.fifo, 351);
  std::vector<int16_t> expected = ramp(700, 1);
  expected.push_back(32767);
  expected.push_back(-32768);
  EXPECT_EQ(read_block(r.core, 351), expected);
}

// A block with an unpaired sample must not shift the channels of what follows.
TEST(SourceReservoir, AnOddBlockLeavesLeftAndRightInPlace) {
  SourceReservoir r;
  const std::vector<int16_t> odd = {100, -100, 101, -101, 102};
  const std::vector<int16_t> unpaired_only = {7};
  submit_pcm_to_reservoir(r, odd);
  submit_pcm_to_reservoir(r, unpaired_only);
  submit_pcm_to_reservoir(r, std::vector<int16_t>{200, -200, 201, -201});
  // Only whole frames count: 5 samples give 2, 1 gives 0 and 4 give 2. Were 102 kept on its own,
  // 200 would land in the right channel; kept together with 7, it would make a false fifth frame.
  EXPECT_EQ(r.ingress_frames.load(), 4u);
  std::lock_guard<std::mutex> lock(r.mutex);
  ASSERT_EQ(ingest_from_fifo(r.core, r.fifo, 10), 4u);
  const std::vector<int16_t> block = read_block(r.core, 4);
  ASSERT_EQ(block.size(), 8u);
  for (size_t i = 0; i < block.size(); i += 2) {
    EXPECT_GT(block[i], 0) << "left of frame " << i / 2;
    EXPECT_EQ(block[i + 1], -block[i]) << "right of frame " << i / 2;
  }
}

TEST(SourceReservoir, ConfigureStoresThePlanAndTopologyLineNamesEveryStage) {
  SourceReservoir r;
  EXPECT_EQ(get_reservoir_cache_target(r).source_label, "initial");
  configure_source_reservoir(r, plan_profile_initial_cache(1, SourceKind::WasapiLoopback, 352));
  // Nine blocks of 352 frames.
  EXPECT_EQ(get_reservoir_cache_target(r).cache_frames, 3168u);
  EXPECT_EQ(format_topology_buffer_stats("zeVAdez TOPOLOGY 00 INIT", r.fifo, r.core),
            "zeVAdez TOPOLOGY 00 INIT: adaptive_hot=0 adaptive_cold=0 adaptive_cap=66150 adaptive_grow_events=0 "
            "hanoi_core=0 hanoi_cap=705600 hanoi_core_reads=0");
}

// The bounds on inserted frames are inclusive, so equal bounds demand an exact count.
struct CorrectionCase {
  const char* name;
  bool surgery;
  bool audible;
  int16_t level;  // sample value of the submitted blocks
  uint64_t blocks;
  uint64_t inserted_at_least;
  uint64_t inserted_at_most;
};

class GentleCorrectionTest : public testing::TestWithParam<CorrectionCase> {};

// A reservoir about 2000 frames below its 3168-frame target: +20 ppm, so with
// 352-frame blocks one frame every ~142 blocks, and only in quiet passages
// unless audible edits are allowed.
TEST_P(GentleCorrectionTest, InsertsOnlyWhenSwitchedOnAndQuietOrAllowed) {
  const CorrectionCase& c = GetParam();
  // Both switches are set before the reservoir exists, so they hold whenever they are read.
  duv_test::ScopedEnv surgery("ZEVADEZ_ENABLE_GENTLE_PLL_SAMPLE_SURGERY", c.surgery ? "1" : nullptr);
  duv_test::ScopedEnv audible("ZEVADEZ_GENTLE_PLL_ALLOW_AUDIBLE_EDITS", c.audible ? "1" : nullptr);
  SourceReservoir r;
  configure_source_reservoir(r, plan_profile_initial_cache(1, SourceKind::WasapiLoopback, 352));
  // 1168 is the 3168-frame target less 2000. Each turn of the loop adds 352 frames and takes 704
  // samples out, so the shortfall stays nearly constant.
  const std::vector<int16_t> filler = constant_block(1168, 0);
  submit_pcm_to_reservoir(r, filler);
  const std::vector<int16_t> block = constant_block(352, c.level);
  for (uint64_t i = 0; i < c.blocks; ++i) {
    submit_pcm_to_reservoir(r, block);
    std::lock_guard<std::mutex> lock(r.mutex);
    (void)read_samples(r.fifo, 704);  // keep the level where it is
  }
  EXPECT_GE(r.inserted_frames.load(), c.inserted_at_least);
  EXPECT_LE(r.inserted_frames.load(), c.inserted_at_most);
  EXPECT_EQ(r.dropped_frames.load(), 0u);
  // An inserted frame counts as ingress too: with two inserted, 1168 + 352 * 300 + 2 = 106770.
  EXPECT_EQ(r.ingress_frames.load(), 1168 + 352 * c.blocks + r.inserted_frames.load());
}

// At 20 ppm, 300 blocks of 352 frames owe about 2.1 frames, hence exactly two wherever an edit is
// permitted and none elsewhere.
INSTANTIATE_TEST_SUITE_P(
    Switches, GentleCorrectionTest,
    testing::Values(CorrectionCase{"off", false, false, 0, 300, 0, 0},
                    CorrectionCase{"silent_source", true, false, 0, 300, 2, 2},
                    CorrectionCase{"loud_source_without_audible_switch", true, false, 10000, 300, 0, 0},
                    CorrectionCase{"loud_source_with_audible_switch", true, true, 10000, 300, 2, 2}),
    [](const testing::TestParamInfo<CorrectionCase>& info) { return std::string(info.param.name); });

TEST(GentleCorrection, ShortBlocksNeverCorrect) {
  duv_test::ScopedEnv surgery("ZEVADEZ_ENABLE_GENTLE_PLL_SAMPLE_SURGERY", "1");
  SourceReservoir r;
  configure_source_reservoir(r, plan_profile_initial_cache(1, SourceKind::WasapiLoopback, 352));
  const std::vector<int16_t> block = constant_block(63, 0);
  // Nothing is read here, so the stock climbs from empty past the 3168-frame target at the 51st
  // block and far beyond. Neither the shortage nor the surplus may cause a correction with blocks
  // this short.
  for (int i = 0; i < 20000; ++i) submit_pcm_to_reservoir(r, block);
  std::lock_guard<std::mutex> lock(r.mutex);
  EXPECT_EQ(r.correction_ppm, 0);
  EXPECT_EQ(r.inserted_frames.load() + r.dropped_frames.load(), 0u);
}
