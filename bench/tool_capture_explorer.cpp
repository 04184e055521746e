// Runs the capture explorer (tests/support/capture_explorer.h) over many
// seeds: each draws a device rate and a sequence of disturbances, runs the
// worker and the sender on a stepped clock and judges the invariants. Prints
// every seed that broke one, with its disturbances, and a count at the end.
// Usage: tool_capture_explorer [first seed] [seeds] (defaults 1 and 200)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/capture_explorer.h"

int main(int argc, char** argv) {
  const auto first = static_cast<uint32_t>(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1);
  const auto seeds = static_cast<uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200);
  uint32_t failed = 0;
  for (uint32_t seed = first; seed < first + seeds; ++seed) {
    const capture_explorer::Scenario scenario = capture_explorer::draw_scenario(seed);
    const capture_explorer::Run run = capture_explorer::simulate(scenario);
    const std::vector<std::string> broken = capture_explorer::judge(scenario, run);
    if (broken.empty()) continue;
    ++failed;
    std::printf("%s\n", capture_explorer::describe(scenario).c_str());
    for (const std::string& line : broken) std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
  }
  std::printf("seeds %u..%u: %u broke an invariant\n", first, first + seeds - 1, failed);
  return failed == 0 ? 0 : 1;
}
