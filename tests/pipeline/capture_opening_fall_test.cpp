// A gap while the windows after a re-primed gate's opening are gathered
// primes the cache once more where it takes a quarter of the target (704
// frames) from the level the opening left, whichever block met the gate:
// one lost block (441 frames) does not, two (882) do. The opening leaves the
// level below where the cache at its target stands by what the sender takes
// at once beyond the gate's headroom, less the block's overshoot of the
// gate; measured from the target's level, a gate met with little overshoot
// left a single lost block (or a few ms of latency rising) enough to prime
// the cache again. Every cell: the first loss shifted by 0..9 ms, so the
// block that meets the re-primed gate overshoots it by 0 to 441 frames, and
// one or two blocks lost two seconds after the opening. On a stepped clock
// (support/capture_explorer.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/capture_explorer.h"

namespace capture_opening_fall_test {

using capture_explorer::Kind;
using capture_explorer::Scenario;

constexpr int64_t kFirstLossAtMs = 20'000;
constexpr int64_t kFirstLossMs = 480;
constexpr int64_t kFallAfterOpeningMs = 2'000;
constexpr int64_t kRunMs = 40'000;

Scenario scenario_of(int64_t shift_ms, int64_t second_loss_ms, int64_t opened_ms) {
  Scenario s{1, 0.0, 3, kRunMs, {{Kind::Loss, kFirstLossAtMs + shift_ms, kFirstLossMs}}};
  if (second_loss_ms > 0) s.disturbances.push_back({Kind::Loss, opened_ms + kFallAfterOpeningMs, second_loss_ms});
  return s;
}

std::vector<int64_t> reprimes_of(const capture_explorer::Run& run) {
  std::vector<int64_t> at;
  for (const capture_explorer::Second& second : run.seconds) {
    at.insert(at.end(), second.reprimed_at_ms.begin(), second.reprimed_at_ms.end());
  }
  return at;
}

struct FallCase {
  const char* name;
  int64_t lost_ms;
  size_t reprimes;  // the first loss's, and the second's where it takes the quarter
};

class CaptureOpeningFallTest : public testing::TestWithParam<FallCase> {};

TEST_P(CaptureOpeningFallTest, ReprimesOnlyForAQuarterOfTheTargetFromTheOpening) {
  const FallCase& c = GetParam();
  std::string cells;
  for (int64_t shift_ms = 0; shift_ms < 10; ++shift_ms) {
    const std::vector<int64_t> alone = reprimes_of(capture_explorer::simulate(scenario_of(shift_ms, 0, 0)));
    ASSERT_EQ(alone.size(), 1u) << "shift " << shift_ms << " ms";
    const std::vector<int64_t> with_fall =
        reprimes_of(capture_explorer::simulate(scenario_of(shift_ms, c.lost_ms, alone.front())));
    EXPECT_EQ(with_fall.size(), c.reprimes) << "first loss shifted by " << shift_ms << " ms, the gate opened at "
                                            << alone.front() << " ms";
    cells += " " + std::to_string(shift_ms) + "ms:" + std::to_string(with_fall.size());
  }
  std::printf("[ opening fall ] %s: re-primes by the first loss's shift:%s\n", c.name, cells.c_str());
}

INSTANTIATE_TEST_SUITE_P(Falls, CaptureOpeningFallTest,
                         testing::Values(FallCase{"one_block_under_the_quarter", 10, 1},
                                         FallCase{"two_blocks_over_it", 20, 2}),
                         [](const testing::TestParamInfo<FallCase>& info) { return std::string(info.param.name); });

}  // namespace capture_opening_fall_test
