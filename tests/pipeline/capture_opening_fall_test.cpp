// A gap while the windows after a re-primed gate's opening are gathered
// primes the cache once more where it takes a quarter of the target (704
// frames) from the level the opening left, whichever block met the gate:
// one lost block (441 frames) does not, and is won back; two (882) do. The
// opening leaves the level below where the cache at its target stands by
// what the sender takes at once beyond the gate's headroom, less the
// block's overshoot of the gate; measured from the target's level, a gate
// met with little overshoot left a single lost block (or a few ms of
// latency rising) enough to prime the cache again. A block lost within the
// first window after the opening, with no window before it to step from,
// is measured from the opening's level too: taken for the level to hold, it
// left the cache that much lower for good. Every cell: the first loss
// shifted by 0..9 ms in steps of 3, so the block that meets the re-primed
// gate overshoots it by 0 to 441 frames, and one or two blocks lost 50 ms
// or two seconds after the opening, on devices on the sender's clock and
// 500 ppm slow. On a stepped clock (support/capture_explorer.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/capture_explorer.h"

namespace capture_opening_fall_test {

using capture_explorer::Kind;
using capture_explorer::Scenario;

constexpr int64_t kFirstLossAtMs = 20'000;
constexpr int64_t kFirstLossMs = 480;
constexpr int64_t kRunMs = 75'000;
// The last 20 s: a block lost is won back within about half a minute.
constexpr size_t kJudgedSeconds = 20;
constexpr uint64_t kWithinFrames = 220;

struct FallCase {
  const char* name;
  int64_t lost_ms, after_opening_ms;
  double device_ppm;
  size_t reprimes;  // the first loss's, and the second's where it takes the quarter
};

Scenario scenario_of(const FallCase& c, int64_t shift_ms, bool second_loss, int64_t opened_ms) {
  Scenario s{1, c.device_ppm, 3, kRunMs, {{Kind::Loss, kFirstLossAtMs + shift_ms, kFirstLossMs}}};
  if (second_loss) s.disturbances.push_back({Kind::Loss, opened_ms + c.after_opening_ms, c.lost_ms});
  return s;
}

uint64_t last_level(const capture_explorer::Run& run) {
  std::vector<uint64_t> levels;
  for (size_t k = run.seconds.size() - kJudgedSeconds; k < run.seconds.size(); ++k) levels.push_back(run.seconds[k].level);
  std::nth_element(levels.begin(), levels.begin() + kJudgedSeconds / 2, levels.end());
  return levels[kJudgedSeconds / 2];
}

std::vector<int64_t> reprimes_of(const capture_explorer::Run& run) {
  std::vector<int64_t> at;
  for (const capture_explorer::Second& second : run.seconds) {
    at.insert(at.end(), second.reprimed_at_ms.begin(), second.reprimed_at_ms.end());
  }
  return at;
}

class CaptureOpeningFallTest : public testing::TestWithParam<FallCase> {};

TEST_P(CaptureOpeningFallTest, ReprimesOnlyForAQuarterOfTheTargetFromTheOpening) {
  const FallCase& c = GetParam();
  std::string cells;
  for (int64_t shift_ms = 0; shift_ms < 10; shift_ms += 3) {
    const capture_explorer::Run alone = capture_explorer::simulate(scenario_of(c, shift_ms, false, 0));
    const std::vector<int64_t> opened = reprimes_of(alone);
    ASSERT_EQ(opened.size(), 1u) << "shift " << shift_ms << " ms";
    const capture_explorer::Run run = capture_explorer::simulate(scenario_of(c, shift_ms, true, opened.front()));
    const std::string cell = "first loss shifted by " + std::to_string(shift_ms) + " ms, the gate opened at " +
                             std::to_string(opened.front()) + " ms";
    EXPECT_EQ(reprimes_of(run).size(), c.reprimes) << cell;
    // The cushion is back: where it stands without the second loss.
    EXPECT_GE(last_level(run) + kWithinFrames, last_level(alone)) << cell;
    cells += " " + std::to_string(shift_ms) + "ms:" + std::to_string(reprimes_of(run).size()) + "/" +
             std::to_string(last_level(run)) + "/" + std::to_string(last_level(alone));
  }
  std::printf("[ opening fall ] %s: re-primes/level/level without it by the first loss's shift:%s\n", c.name,
              cells.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Falls, CaptureOpeningFallTest,
    testing::Values(FallCase{"one_block_under_the_quarter", 10, 2'000, 0.0, 1},
                    FallCase{"two_blocks_over_it", 20, 2'000, 0.0, 2},
                    FallCase{"one_block_in_the_first_window", 10, 50, 0.0, 1},
                    FallCase{"two_blocks_in_the_first_window", 20, 50, 0.0, 2},
                    FallCase{"one_block_in_the_first_window_slow", 10, 50, -500.0, 1},
                    FallCase{"one_block_under_the_quarter_slow", 10, 2'000, -500.0, 1}),
    [](const testing::TestParamInfo<FallCase>& info) { return std::string(info.param.name); });

}  // namespace capture_opening_fall_test
