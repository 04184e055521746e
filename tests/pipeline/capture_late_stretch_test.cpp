// A path that hands over every block of a second or more a few
// milliseconds late (a sound server whose wake-ups are held on a busy
// desktop) loses no frame: its earliest delivery over such a window stands
// as low as after a lost block, but the next window is back on the line.
// The ratio must not chase frames that were never lost, nor leave the
// cache's level higher afterwards. The rows lie just under and just over a
// lost block's break of the line (4 and 5 ms late), for stretches of two
// seconds or so that hold one window wholly late, on a device on the sender's clock and one 300 ppm
// slow (support/capture_explorer.h runs the worker and the sender on a
// stepped clock), each against the same device's run with nothing late.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/capture_explorer.h"

namespace capture_late_stretch_test {

using capture_explorer::Kind;
using capture_explorer::Scenario;

// Once a device 300 ppm slow has had its rate found and its drift won back.
constexpr int64_t kLateAtMs = 180'000;
constexpr int64_t kRunMs = 360'000;
// Beyond what the steady run's own ratio does second by second: the window
// that stands low moves the ratio at its pace (50 ppm a second) until the
// next one is seen back on the line.
constexpr double kMostExtraPpm = 60.0;
// The level's median over the minute after the stretch, against the steady
// run's: the wander of a second's median is some tens of frames.
constexpr double kMostLevelFrames = 30.0;

struct StretchCase {
  const char* name;
  double device_ppm;
  double late_ms;
  int64_t for_ms;
};

Scenario scenario_of(const StretchCase& c, bool late) {
  Scenario s{1, c.device_ppm, 1, kRunMs, {}};
  if (late) {
    s.disturbances = {{Kind::Latency, kLateAtMs, 1, c.late_ms}, {Kind::Latency, kLateAtMs + c.for_ms, 1, -c.late_ms}};
  }
  return s;
}

double median_of(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

class CaptureLateStretchTest : public testing::TestWithParam<StretchCase> {};

TEST_P(CaptureLateStretchTest, LosesNoFrameAndMovesNeitherRatioNorLevel) {
  const StretchCase& c = GetParam();
  const capture_explorer::Run run = capture_explorer::simulate(scenario_of(c, true));
  const capture_explorer::Run steady = capture_explorer::simulate(scenario_of(c, false));
  const auto from = static_cast<size_t>(kLateAtMs / 1000);
  const size_t after = from + static_cast<size_t>(c.for_ms / 1000) + 5;
  double extra_ppm = 0.0;
  std::vector<double> level_offs;
  std::string trace;
  for (size_t k = from; k < run.seconds.size(); ++k) {
    extra_ppm = std::max(extra_ppm, std::fabs(run.seconds[k].ppm - steady.seconds[k].ppm));
    if (k >= after && k < after + 60) {
      level_offs.push_back(static_cast<double>(run.seconds[k].level) - static_cast<double>(steady.seconds[k].level));
    }
    if ((k - from) % 10 == 0 && k < from + 100) {
      trace += " " + std::to_string(k) + "s:" + std::to_string(std::lround(run.seconds[k].ppm)) + "/" +
               std::to_string(run.seconds[k].level);
    }
  }
  const double level_off = median_of(level_offs);
  const std::string context = "ratio (ppm)/level every 10 s:" + trace;
  EXPECT_LE(extra_ppm, kMostExtraPpm) << context;
  EXPECT_LE(std::fabs(level_off), kMostLevelFrames) << context;
  uint64_t reprimes = 0;
  for (const capture_explorer::Second& second : run.seconds) reprimes += second.reprimed_at_ms.size();
  EXPECT_EQ(reprimes, 0U) << context;
  std::printf("[ late stretch ] %s: ratio off the steady run's by up to %.1f ppm; level %+.0f frames from it\n", c.name,
              extra_ppm, level_off);
}

INSTANTIATE_TEST_SUITE_P(
    Stretches, CaptureLateStretchTest,
    testing::Values(StretchCase{"on_clock_4ms_for_2_5s", 0.0, 4.0, 2'500},
                    StretchCase{"on_clock_5ms_for_2_5s", 0.0, 5.0, 2'500},
                    StretchCase{"on_clock_12ms_for_2s", 0.0, 12.0, 2'000},
                    StretchCase{"slow_4ms_for_2_5s", -300.0, 4.0, 2'500},
                    StretchCase{"slow_5ms_for_2_5s", -300.0, 5.0, 2'500}),
    [](const testing::TestParamInfo<StretchCase>& info) { return std::string(info.param.name); });

}  // namespace capture_late_stretch_test
