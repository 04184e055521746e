// The capture explorer's judge (support/capture_explorer.h) on made-up runs:
// each excuse it makes (late sends near a disturbance, a minute's ratio
// winning lost frames back, re-primes after gaps of their own) still catches
// the fault just beyond it, and a run that keeps every invariant passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture_explorer.h"

namespace capture_explorer_judge_test {

using capture_explorer::Disturbance;
using capture_explorer::Kind;
using capture_explorer::Scenario;

constexpr double kDevicePpm = 120.0;

// Six minutes on a device 120 ppm fast, the cache at its target and the
// ratio on the device's rate every second.
capture_explorer::Run a_sound_run(const Scenario& s) {
  capture_explorer::Run run;
  run.target = 2816;
  run.soft_high = 4224;
  run.seconds.resize(static_cast<size_t>(s.end_ms / 1000));
  for (capture_explorer::Second& second : run.seconds) {
    second.level = 2816;
    second.ppm = kDevicePpm;
    second.device_ppm = kDevicePpm;
  }
  return run;
}

struct JudgeCase {
  const char* name;
  std::vector<Disturbance> disturbances;
  std::vector<int64_t> reprimes_ms;  // each re-prime, in its second
  int64_t late_second = -1;          // a second with late sends
  double minute_off_ppm = 0.0;       // seconds 200..259 read this far off the device
  const char* broken;                // the start of a line it must print; empty when kept
};

class CaptureExplorerJudgeTest : public testing::TestWithParam<JudgeCase> {};

TEST_P(CaptureExplorerJudgeTest, CatchesTheFaultJustBeyondEachExcuse) {
  const JudgeCase& c = GetParam();
  const Scenario scenario{1, kDevicePpm, 3, 360'000, c.disturbances};
  capture_explorer::Run run = a_sound_run(scenario);
  for (const int64_t ms : c.reprimes_ms) run.seconds[static_cast<size_t>(ms / 1000)].reprimed_at_ms.push_back(ms);
  if (c.late_second >= 0) run.seconds[static_cast<size_t>(c.late_second)].late = 3;
  for (size_t k = 200; k < 260; ++k) run.seconds[k].ppm += c.minute_off_ppm;
  const std::vector<std::string> broken = capture_explorer::judge(scenario, run);
  if (std::string(c.broken).empty()) {
    EXPECT_TRUE(broken.empty()) << broken.front();
  } else {
    std::string lines;
    bool found = false;
    for (const std::string& line : broken) {
      lines += "\n  " + line;
      found = found || line.rfind(c.broken, 0) == 0;
    }
    EXPECT_TRUE(found) << "broken:" << (lines.empty() ? " none" : lines);
  }
}

// A loss at 40 s of 100 ms, another at 40.5 s; a latency walk at 60 s.
const std::vector<Disturbance> kTwoLosses = {{Kind::Loss, 40'000, 100, 0.0}, {Kind::Loss, 40'500, 100, 0.0}};
const std::vector<Disturbance> kLossThenWalk = {{Kind::Loss, 40'000, 100, 0.0}, {Kind::Latency, 60'000, 5'000, 3.0}};
// Short losses, 20 ms each, as the judged minute starts: 1764 frames within
// a minute of it, won back within a minute, ask for 666.7 ppm slow beyond
// the 50 the minute may stand off.
const std::vector<Disturbance> kShortLosses = {{Kind::Loss, 200'000, 20, 0.0}, {Kind::Loss, 201'000, 20, 0.0}};

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureExplorerJudgeTest,
    testing::Values(JudgeCase{"keeps_a_sound_run", {}, {}, -1, 0.0, ""},
                    JudgeCase{"two_reprimes_in_a_second_each_after_its_own_loss", kTwoLosses, {40'200, 40'700}, -1,
                              0.0, ""},
                    JudgeCase{"two_reprimes_in_a_second_after_one_loss", kTwoLosses, {40'600, 40'700}, -1, 0.0,
                              "re-primes: one at 40.700 s"},
                    JudgeCase{"two_reprimes_at_one_moment", kTwoLosses, {40'200, 40'200}, -1, 0.0,
                              "re-primes: one at 40.200 s"},
                    // The second loss begins in the very millisecond of the
                    // first re-prime, or one millisecond before it and goes
                    // on after it: the second re-prime is its own (where it
                    // ends as the first comes, it is not: the row above).
                    JudgeCase{"a_reprime_as_a_loss_begins_then_one_after_it", kTwoLosses, {40'500, 40'700}, -1, 0.0,
                              ""},
                    JudgeCase{"a_reprime_just_after_a_loss_began_then_one_more", kTwoLosses, {40'501, 40'700}, -1, 0.0,
                              ""},
                    JudgeCase{"a_reprime_after_only_a_latency_walk", kLossThenWalk, {40'200, 70'000}, -1, 0.0,
                              "re-primes: one at 70.000 s"},
                    JudgeCase{"late_within_five_seconds_of_a_loss", kTwoLosses, {}, 45, 0.0, ""},
                    JudgeCase{"late_beyond_five_seconds_of_a_loss", kTwoLosses, {}, 46, 0.0,
                              "lateness: 3 late sends in second 46"},
                    JudgeCase{"a_minute_off_by_what_its_losses_ask_for", kShortLosses, {}, -1, -716.6, ""},
                    JudgeCase{"a_minute_off_beyond_what_its_losses_ask_for", kShortLosses, {}, -1, -716.8,
                              "rate: the ratio's mean over seconds 200..259"},
                    JudgeCase{"a_minute_fast_by_the_most", {}, {}, -1, 50.0, ""},
                    JudgeCase{"a_minute_fast_beyond_the_most", {}, {}, -1, 50.1,
                              "rate: the ratio's mean over seconds 200..259"}),
    [](const testing::TestParamInfo<JudgeCase>& info) { return std::string(info.param.name); });

}  // namespace capture_explorer_judge_test
