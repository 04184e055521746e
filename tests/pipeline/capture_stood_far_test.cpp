// A level that has stood far from where the cache stands at its target is
// won back whatever moved it, here a path's latency that rose and stayed:
// beyond a quarter of the target for half a minute, at hundreds of ppm;
// nearer, or for a shorter while, only by the level's small correction, so
// a latency that comes back by itself costs no pitch. The rows lie just
// inside and just past each bound (a rise of 16.5 and 17 ms; 17 ms falling
// back 34 and 36 s after it ends, the level beyond the quarter from about
// 55 s on), on a device on the sender's clock (support/capture_explorer.h
// runs the worker and the sender on a stepped clock).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "support/capture_explorer.h"

namespace capture_stood_far_test {

using capture_explorer::Kind;
using capture_explorer::Scenario;

// A gap primes the cache again, and the latency rises while the first
// windows after it are gathered: the line, starting after them, sees too
// little of the rise to take it for a rate, and the level stands where the
// rise left it.
constexpr int64_t kGapAtMs = 33'515;
constexpr int64_t kGapMs = 100;
constexpr int64_t kRiseAtMs = 39'000;
constexpr int64_t kRiseOverMs = 11'000;
constexpr int64_t kFallOverMs = 2'000;
constexpr double kDevicePpm = 0.0;
constexpr double kSmallPpm = 20.0;
constexpr double kWonBackPpm = 100.0;
// The cache's median over the last minute, against a steady path's: the
// windows gathered after the re-prime took in the rise's first second.
constexpr double kBackWithinShare = 0.15;

struct StoodCase {
  const char* name;
  double rise_ms;
  int64_t held_ms;  // 0: held to the end; else the latency falls back after it
  bool won_back;
};

Scenario scenario_of(const StoodCase& c) {
  Scenario s{1, kDevicePpm, 1, 300'000, {{Kind::Loss, kGapAtMs, kGapMs}, {Kind::Latency, kRiseAtMs, kRiseOverMs, c.rise_ms}}};
  if (c.held_ms > 0) s.disturbances.push_back({Kind::Latency, kRiseAtMs + kRiseOverMs + c.held_ms, kFallOverMs, -c.rise_ms});
  return s;
}

uint64_t last_minute_level(const capture_explorer::Run& run) {
  std::vector<uint64_t> levels;
  for (size_t k = run.seconds.size() - 60; k < run.seconds.size(); ++k) levels.push_back(run.seconds[k].level);
  std::nth_element(levels.begin(), levels.begin() + 30, levels.end());
  return levels[30];
}

class CaptureStoodFarTest : public testing::TestWithParam<StoodCase> {};

TEST_P(CaptureStoodFarTest, IsWonBackOnlyBeyondAQuarterForHalfAMinute) {
  const StoodCase& c = GetParam();
  const capture_explorer::Run run = capture_explorer::simulate(scenario_of(c));
  static const uint64_t steady = last_minute_level(capture_explorer::simulate(Scenario{1, kDevicePpm, 1, 300'000, {}}));
  double peak = 0.0;
  std::string trace;
  for (size_t k = 0; k < run.seconds.size(); ++k) {
    if (std::fabs(run.seconds[k].ppm) > std::fabs(peak)) peak = run.seconds[k].ppm;
    if (k % 10 == 0 && k <= 150) {
      trace += " " + std::to_string(k) + "s:" + std::to_string(std::lround(run.seconds[k].ppm)) + "/" +
               std::to_string(run.seconds[k].level);
    }
  }
  const uint64_t level = last_minute_level(run);
  const std::string context = "ratio (ppm)/level every 10 s:" + trace;
  if (c.won_back) {
    EXPECT_GT(std::fabs(peak), kWonBackPpm) << context;
    EXPECT_NEAR(static_cast<double>(level), static_cast<double>(steady), kBackWithinShare * static_cast<double>(steady))
        << context;
  } else {
    EXPECT_LE(std::fabs(peak), kSmallPpm) << context;
  }
  std::printf("[ stood far ] %s: peak ratio %+.1f ppm; level over the last minute %llu (%llu on a steady path);%s\n",
              c.name, peak, static_cast<unsigned long long>(level), static_cast<unsigned long long>(steady),
              trace.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Rises, CaptureStoodFarTest,
    testing::Values(StoodCase{"just_inside_a_quarter", 16.5, 0, false},
                    StoodCase{"just_beyond_a_quarter", 17.0, 0, true},
                    StoodCase{"beyond_it_for_just_under_half_a_minute", 17.0, 34'000, false},
                    StoodCase{"beyond_it_for_just_over_half_a_minute", 17.0, 36'000, true}),
    [](const testing::TestParamInfo<StoodCase>& info) { return std::string(info.param.name); });

}  // namespace capture_stood_far_test
