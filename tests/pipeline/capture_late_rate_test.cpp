// A device off the sender's clock whose rate the line tells only late (a
// small latency rise over its first minute hides part of it): what it let
// drift meanwhile is won back at no more than the ratio can still come back
// from at its pace within two minutes of the start, so the ratio stands
// within 50 ppm of the device's rate from then on whenever the rate is told.
// The rows' deliveries depart from the rate held before by more than a
// latency settles at 110 s (a large correction), at 116 s (one the time left
// cuts short) and at 121 s (past the two minutes: the small bound). On a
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

constexpr size_t kStandsFromSecond = 122;  // two minutes, and the second the ratio trails its target
constexpr double kStandsWithinPpm = 50.0;

struct LateCase {
  const char* name;
  double device_ppm;
  double rise_ms;  // the latency's rise from 13 s to 51 s
  // Where the ratio's peak beyond the device's rate before then lies.
  double peak_above_ppm;
  double peak_at_most_ppm;
};

class CaptureLateRateTest : public testing::TestWithParam<LateCase> {};

TEST_P(CaptureLateRateTest, TheRatioStandsAtTheDevicesRateAfterTwoMinutes) {
  const LateCase& c = GetParam();
  const Scenario scenario{848, c.device_ppm, 3, 300'000, {{Kind::Latency, 13'270, 38'209, c.rise_ms}}};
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
  EXPECT_GT(before, c.peak_above_ppm) << context;
  EXPECT_LE(before, c.peak_at_most_ppm) << context;
  std::printf("[ late rate ] %s: device %+.0f ppm; ratio beyond it at most %+.1f ppm before %zu s, %+.1f ppm after "
              "(second %zu);%s\n",
              c.name, c.device_ppm, before, kStandsFromSecond, after, after_at, trace.c_str());
}

INSTANTIATE_TEST_SUITE_P(Told, CaptureLateRateTest,
                         testing::Values(LateCase{"with_time_to_spare", 200.0, 3.3, 200.0, 550.0},
                                         LateCase{"as_the_time_runs_out", 200.0, 4.0, 50.0, 250.0},
                                         LateCase{"past_two_minutes", 200.0, 5.0, 0.0, 50.0}),
                         [](const testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

}  // namespace capture_late_rate_test
