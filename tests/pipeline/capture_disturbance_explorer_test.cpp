// A governed capture under random disturbances on a stepped clock: a fixed
// budget of seeds, each drawing a device rate and a sequence of losses,
// suspends, re-binds, latency walks and bursts, judged by the invariants of
// support/capture_explorer.h. A failure names its seed and its disturbances;
// bench/tool_capture_explorer runs many more seeds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/capture_explorer.h"

namespace capture_disturbance_explorer_test {

// Six simulated minutes a seed, about 3 s under the sanitizers.
constexpr uint32_t kSeeds = 20;

class CaptureDisturbanceExplorerTest : public testing::TestWithParam<uint32_t> {};

TEST_P(CaptureDisturbanceExplorerTest, KeepsItsInvariantsWhateverHappens) {
  const capture_explorer::Scenario scenario = capture_explorer::draw_scenario(GetParam());
  const capture_explorer::Run run = capture_explorer::simulate(scenario);
  const std::vector<std::string> broken = capture_explorer::judge(scenario, run);
  for (const std::string& line : broken) ADD_FAILURE() << line << "\n  " << capture_explorer::describe(scenario);
  std::printf("[ explorer ] %s: %s\n", capture_explorer::describe(scenario).c_str(),
              broken.empty() ? "kept every invariant" : "broke one");
}

INSTANTIATE_TEST_SUITE_P(Seeds, CaptureDisturbanceExplorerTest, testing::Range(1u, kSeeds + 1));

}  // namespace capture_disturbance_explorer_test
