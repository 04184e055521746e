// The restart budget of one Play, judged on a stepped sender clock: each
// session sends its first audio, the receiver answers a /feedback some time
// later, and the session ends for a rebuild. Only restarts that follow each
// other count; a session that streamed healthily for the period gives the
// budget back.
#include <gtest/gtest.h>

#include <vector>

#include "pipeline/stream_handle.h"
#include "playback/worker/restart_budget.h"
#include "support/stepped_sender_clock.h"
#include "support/test_support.h"

namespace {

constexpr int64_t kSecond = 1'000'000'000;

// One ended session: the receiver's last answer came `answered_after_ns`
// after its first audio (negative: only before it, or never).
int64_t session_streamed(SteppedSenderClock& clock, int64_t answered_after_ns) {
  StreamHandle handle;
  handle.sender_clock = clock.clock();
  if (answered_after_ns < 0) note_feedback_answered(handle);
  clock.clock().wait_until_ns(clock.clock().now_ns() + kSecond);
  {
    std::lock_guard<std::mutex> lock(handle.mutex);
    note_rtp_packet_clock_at(handle.packet_clock, 7, 0, 900, 352, handle.sender_clock.now_ns());
  }
  if (answered_after_ns >= 0) {
    clock.clock().wait_until_ns(clock.clock().now_ns() + answered_after_ns);
    note_feedback_answered(handle);
  }
  // The drop, a while after the last answer.
  clock.clock().wait_until_ns(clock.clock().now_ns() + 2 * kSecond);
  return streamed_healthily_ns(handle);
}

struct BudgetCase {
  const char* name;
  std::vector<int64_t> answered_after_ns;  // one entry per session that ended for a rebuild
  std::vector<bool> rebuilt;
};
void PrintTo(const BudgetCase& c, std::ostream* out) { *out << c.name; }

class RestartBudgetSessions : public testing::TestWithParam<BudgetCase> {};

TEST_P(RestartBudgetSessions, OnlyRestartsThatFollowEachOtherUseTheBudget) {
  const BudgetCase& c = GetParam();
  SteppedSenderClock clock;
  RestartBudget budget;
  ASSERT_EQ(budget.healthy_period_ns, 60 * kSecond);
  std::vector<bool> rebuilt;
  for (const int64_t answered : c.answered_after_ns) {
    rebuilt.push_back(take_restart(budget, session_streamed(clock, answered)));
    if (!rebuilt.back()) break;  // the run ends there
  }
  EXPECT_EQ(rebuilt, c.rebuilt);
  if (rebuilt.back()) return;
  // The run's end line says "dropped the session <restarts in a row + 1>
  // times in a row": the quick drops that ended it, each short of a minute.
  uint32_t quick_in_a_row = 0;
  for (auto it = c.answered_after_ns.rbegin(); it != c.answered_after_ns.rend() && *it < 60 * kSecond; ++it) {
    ++quick_in_a_row;
  }
  EXPECT_EQ(budget.restarts_in_a_row + 1, quick_in_a_row);
  EXPECT_EQ(quick_in_a_row, 4u);
}

constexpr int64_t kMinute = 60 * kSecond;

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartBudgetSessions,
    testing::Values(
        BudgetCase{"FourQuickDropsInARowEndTheRunAtTheFourth", {4 * kSecond, 4 * kSecond, 4 * kSecond, 4 * kSecond},
                   {true, true, true, false}},
        BudgetCase{"DropsPastTheHealthyPeriodNeverRunOut",
                   {5 * kMinute, 5 * kMinute, 5 * kMinute, 5 * kMinute, 5 * kMinute, 5 * kMinute},
                   {true, true, true, true, true, true}},
        // Two quick drops, then a session that streamed a minute: its drop is
        // not a quick one, and four quick drops after it end the run at the fourth.
        BudgetCase{"AHealthySessionGivesTheBudgetBack",
                   {kSecond, kSecond, kMinute, kSecond, kSecond, kSecond, kSecond},
                   {true, true, true, true, true, true, false}},
        // Five minutes of healthy stream, then four quick drops: the fourth
        // ends the run, as four quick drops from the Play's start do.
        BudgetCase{"FourQuickDropsAfterALongHealthySessionEndTheRunAtTheFourth",
                   {5 * kMinute, 4 * kSecond, 4 * kSecond, 4 * kSecond, 4 * kSecond},
                   {true, true, true, true, false}},
        // The healthy session's drop just at and just short of the period.
        BudgetCase{"AtTheHealthyPeriodTheDropIsNotAQuickOne",
                   {kMinute, kSecond, kSecond, kSecond, kSecond},
                   {true, true, true, true, false}},
        BudgetCase{"JustShortOfTheHealthyPeriodTheDropIsAQuickOne",
                   {kMinute - 1, kSecond, kSecond, kSecond},
                   {true, true, true, false}},
        BudgetCase{"JustShortOfTheHealthyPeriodStillCounts",
                   {kMinute - 1, kMinute - 1, kMinute - 1, kMinute - 1},
                   {true, true, true, false}},
        // Healthy sessions between quick drops, hours of them: each quick row
        // starts from nothing.
        BudgetCase{"HoursOfHealthySessionsWithThreeQuickDropsBetweenEach",
                   {kMinute, kSecond, kSecond, kSecond, 30 * kMinute, kSecond, kSecond, kSecond, 90 * kMinute,
                    kSecond, kSecond, kSecond, kSecond},
                   {true, true, true, true, true, true, true, true, true, true, true, true, false}},
        // A receiver that answered only before the first audio (or never)
        // has not streamed healthily at all, however long the session lasted.
        BudgetCase{"NoAnswerAfterTheFirstAudio", {-1, -1, -1, -1}, {true, true, true, false}}),
    [](const testing::TestParamInfo<BudgetCase>& info) { return info.param.name; });

// DUVURAV_RESTART_HEALTHY_MS as a Play reads it, and what the budget then
// does with a receiver that drops every session before it answers anything
// after the first audio: a setting that gave every rebuild the budget back
// would rebuild such a session for ever.
struct SettingCase {
  const char* name;
  const char* value;  // nullptr: unset
  int64_t period_ns;
};
void PrintTo(const SettingCase& c, std::ostream* out) { *out << c.name; }

class RestartBudgetSetting : public testing::TestWithParam<SettingCase> {};

TEST_P(RestartBudgetSetting, ThePeriodHasAFloorAndZeroReadsAsUnset) {
  const SettingCase& c = GetParam();
  const duv_test::ScopedEnv env("DUVURAV_RESTART_HEALTHY_MS", c.value);
  RestartBudget budget = restart_budget_at_play();
  EXPECT_EQ(budget.healthy_period_ns, c.period_ns);
  SteppedSenderClock clock;
  std::vector<bool> rebuilt;
  for (int session = 0; session < 4; ++session) rebuilt.push_back(take_restart(budget, session_streamed(clock, -1)));
  EXPECT_EQ(rebuilt, (std::vector<bool>{true, true, true, false}));
}

INSTANTIATE_TEST_SUITE_P(Values, RestartBudgetSetting,
                         testing::Values(SettingCase{"Unset", nullptr, kMinute},
                                         SettingCase{"NotANumber", "soon", kMinute}, SettingCase{"Zero", "0", kMinute},
                                         SettingCase{"BelowTheFloor", "1", kSecond},
                                         SettingCase{"AtTheFloor", "1000", kSecond},
                                         SettingCase{"FiveSeconds", "5000", 5 * kSecond}),
                         [](const testing::TestParamInfo<SettingCase>& info) { return info.param.name; });

}  // namespace
