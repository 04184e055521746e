// The software gain scale: slider values snap to the 0.1 dB grid inside
// -110..0 dBFS, gains are 10^(dB/20), and the label reads as the user sees it.
#include "ui/volume_scale.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(VolumeScale, RoundsOntoTheGridInsideTheRange) {
  struct Case {
    double in;
    double out;
  };
  const Case cases[] = {{5.0, 0.0},     {-200.0, -110.0}, {-20.04, -20.0}, {-20.06, -20.1},
                        {-0.04, 0.0},   {-109.96, -110.0}, {-63.27, -63.3}, {-110.0, -110.0}};
  for (const Case& c : cases) EXPECT_NEAR(round_dbfs(c.in), c.out, 1e-9) << c.in;
}

TEST(VolumeScale, GainIsTenToTheDbOverTwenty) {
  EXPECT_FLOAT_EQ(dbfs_to_gain(-20.0), 0.1f);
  EXPECT_FLOAT_EQ(dbfs_to_gain(0.0), 1.0f);
  EXPECT_FLOAT_EQ(dbfs_to_gain(-110.0), static_cast<float>(std::pow(10.0, -5.5)));
  EXPECT_FLOAT_EQ(dbfs_to_gain(12.0), 1.0f);  // above the range: clamped, never a boost
}

TEST(VolumeScale, LabelShowsDbGainStepsAndSnap) {
  EXPECT_EQ(format_volume_label(-20.0, dbfs_to_gain(-20.0)),
            "-20.0 dBFS  gain=0.100000  steps=1100  snap=-20.0 dBFS");
  EXPECT_EQ(format_volume_label(0.0, 1.0f), "0.0 dBFS  gain=1.000000  steps=1100  snap=-20.0 dBFS");
}

}  // namespace
