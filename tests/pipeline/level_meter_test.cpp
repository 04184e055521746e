/*
 * Feeds interleaved stereo blocks to the global level meter and checks the decibel figures it
 * publishes for each channel.
 */
#include "pipeline/level_meter.h"

#include <gtest/gtest.h>

struct MeterCase {
  const char* name;
  std::vector<int16_t> block;
  float rms_left, rms_right, peak_left, peak_right;
  bool has_signal;
};

class LevelMeterTest : public testing::TestWithParam<MeterCase> {};

TEST_P(LevelMeterTest, MeasuresTheBlockPerChannel) {
  const MeterCase& c = GetParam();
  // The meter outlives each case, so its update count is compared with the value before the call.
  const uint64_t updates = g_level_meter.update_count.load();
  update_level_meter(c.block);
  EXPECT_NEAR(g_level_meter.rms_left.load(), c.rms_left, 0.01);
  EXPECT_NEAR(g_level_meter.rms_right.load(), c.rms_right, 0.01);
  EXPECT_NEAR(g_level_meter.peak_left.load(), c.peak_left, 0.01);
  EXPECT_NEAR(g_level_meter.peak_right.load(), c.peak_right, 0.01);
  EXPECT_EQ(g_level_meter.has_signal.load(), c.has_signal);
  EXPECT_EQ(g_level_meter.update_count.load(), updates + (c.has_signal ? 1 : 0));
}

// Half scale is 20 log10(0.5) = -6.02 dB, and silence reads the floor of -110 yet still counts as
// signal. A single sample makes no stereo pair: floor levels, no signal, no update counted.
INSTANTIATE_TEST_SUITE_P(
    Blocks, LevelMeterTest,
    testing::Values(MeterCase{"full_scale", std::vector<int16_t>(704, -32768), 0, 0, 0, 0, true},
                    MeterCase{"silence", std::vector<int16_t>(704, 0), -110, -110, -110, -110, true},
                    MeterCase{"half_left_only", {16384, 0, -16384, 0}, -6.02f, -110, -6.02f, -110, true},
                    MeterCase{"single_sample", {1000}, -110, -110, -110, -110, false}),
    [](const testing::TestParamInfo<MeterCase>& info) { return std::string(info.param.name); });
