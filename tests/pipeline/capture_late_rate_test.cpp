// A device off the sender's clock whose rate the line tells only late (a
// small latency rise over its first minute hides part of it): what it let
// drift meanwhile is won back at hundreds of ppm only while the ratio could
// still come back from that at its pace within two minutes of the start, and
// at a few tens of ppm when the rate is told later, so the ratio stands
// within 50 ppm of the device's rate from then on either way. The rows lie
// just inside and just past that time: the deliveries depart from the rate
// held before by more than a latency settles at 109 s and at 115 s. On a
// stepped clock (support/capture_explorer.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "support/capture_explorer.h"

namespace capture_late_rate_test {

using capture_explorer::Kind;
using capture_explorer::Scenario;

constexpr size_t kStandsFromSecond = 130;  // two minutes, and the ratio's pace to come back
constexpr double kStandsWithinPpm = 50.0;
constexpr double kLargePpm = 200.0;

struct LateCase {
  const char* name;
  double device_ppm;
  bool won_back_large;  // told in time for a large correction
};

class CaptureLateRateTest : public testing::TestWithParam<LateCase> {};

TEST_P(CaptureLateRateTest, TheRatioStandsAtTheDevicesRateAfterTwoMinutes) {
  const LateCase& c = GetParam();
  const Scenario scenario{848, c.device_ppm, 3, 300'000, {{Kind::Latency, 13'270, 38'209, 3.3}}};
  const capture_explorer::Run run = capture_explorer::simulate(scenario);
  double before = 0.0, after = 0.0;
  size_t after_at = 0;
  std::string trace;
  for (size_t k = 0; k < run.seconds.size(); ++k) {
    const double off = run.seconds[k].ppm - run.seconds[k].device_ppm;
    if (k < kStandsFromSecond) before = std::max(before, off);
    if (k >= kStandsFromSecond && std::fabs(off) > std::fabs(after)) {
      after = off;
      after_at = k;
    }
    if (k % 10 == 0 && k >= 60 && k <= 200) trace += " " + std::to_string(k) + "s:" + std::to_string(std::lround(off));
  }
  const std::string context = "ratio less the device's (ppm):" + trace;
  EXPECT_LE(std::fabs(after), kStandsWithinPpm) << "second " << after_at << "; " << context;
  if (c.won_back_large) {
    EXPECT_GT(before, kLargePpm) << context;
  } else {
    EXPECT_LE(before, kStandsWithinPpm) << context;
  }
  std::printf("[ late rate ] %s: device %+.0f ppm; ratio beyond it at most %+.1f ppm before %zu s, %+.1f ppm after "
              "(second %zu);%s\n",
              c.name, c.device_ppm, before, kStandsFromSecond, after, after_at, trace.c_str());
}

INSTANTIATE_TEST_SUITE_P(Told, CaptureLateRateTest,
                         testing::Values(LateCase{"just_inside_two_minutes", 210.0, true},
                                         LateCase{"just_past_two_minutes", 200.0, false}),
                         [](const testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

}  // namespace capture_late_rate_test
