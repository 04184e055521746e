// What the capture explorer found over many seeds (bench/tool_capture_explorer):
// each row is a seed's disturbances as its failure printed them, kept to what
// still shows the fault, and judged by the same invariants
// (support/capture_explorer.h), so a fault found once stays mended.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/capture_explorer.h"

namespace capture_explorer_finds_test {

using capture_explorer::Kind;
using capture_explorer::Scenario;

struct Find {
  const char* name;
  Scenario scenario;
};

class CaptureExplorerFindsTest : public testing::TestWithParam<Find> {};

TEST_P(CaptureExplorerFindsTest, KeepsItsInvariants) {
  const Scenario& scenario = GetParam().scenario;
  const capture_explorer::Run run = capture_explorer::simulate(scenario);
  const std::vector<std::string> broken = capture_explorer::judge(scenario, run);
  for (const std::string& line : broken) ADD_FAILURE() << line << "\n  " << capture_explorer::describe(scenario);
  std::printf("[ explorer find ] %s: %s\n", capture_explorer::describe(scenario).c_str(),
              broken.empty() ? "kept every invariant" : "broke one");
}

INSTANTIATE_TEST_SUITE_P(
    Finds, CaptureExplorerFindsTest,
    testing::Values(
        // A re-bind to a device 900 ppm away on another clock: the model kept
        // the old device's rate, where the worker starts it afresh.
        Find{"rebind_from_fast_to_slow", Scenario{598, 423.0, 2, 360'000, {{Kind::Loss, 39'721, 530},
                                                                            {Kind::Loss, 69'375, 30},
                                                                            {Kind::Rebind, 110'767, 0, -500.0}}}},
        // A loss deeper than the cache leaves the sender late by about the
        // mark that starts a catch-up: each dip below the mark ended the
        // catch-up before the level was seen, and the lateness stood for 8 s
        // until a re-prime, where the catch-up now lasts until the sender is
        // back at its usual backlog.
        Find{"loss_deeper_than_the_cache",
             Scenario{694, 336.0, 3, 360'000, {{Kind::Loss, 20'127, 580}, {Kind::Loss, 40'570, 100}}}},
        // A train of short losses after a re-bind and a latency walk: the
        // same lateness stood past the train's end.
        Find{"train_of_losses_after_a_rebind",
             Scenario{420, -337.0, 3, 360'000,
                      {{Kind::Loss, 18'709, 2'761}, {Kind::Rebind, 80'705, 0, 374.0}, {Kind::Latency, 122'620, 21'121, 8.8},
                       {Kind::Loss, 153'153, 40}, {Kind::Loss, 154'424, 20}, {Kind::Loss, 155'695, 10},
                       {Kind::Loss, 156'966, 10}, {Kind::Loss, 158'237, 20}, {Kind::Loss, 159'508, 10},
                       {Kind::Loss, 160'779, 30}, {Kind::Loss, 162'050, 20}, {Kind::Loss, 163'321, 40},
                       {Kind::Loss, 164'592, 20}}}}),
    [](const testing::TestParamInfo<Find>& info) { return std::string(info.param.name); });

}  // namespace capture_explorer_finds_test
