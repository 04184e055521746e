// The supervisors' sliced wait on a stepped clock: its slices end at fixed
// times from the wait's start, so a late wake-up does not lengthen the wait,
// and a stop or a cut is seen at the next slice.
#include <gtest/gtest.h>

#include "playback/health/supervisor_wait.h"
#include "support/stepped_sender_clock.h"

namespace {

constexpr int64_t kSlice = 100'000'000;

std::vector<int64_t> slice_ends(int64_t start, int64_t count) {
  std::vector<int64_t> ends;
  for (int64_t i = 1; i <= count; ++i) ends.push_back(start + i * kSlice);
  return ends;
}

// Twenty slices (the heartbeat's 2 s) with the fourth wake-up 250 ms late:
// the two slices whose ends have passed by then return at once, and the wait
// still ends 2 s after it began.
TEST(SupervisorWait, ALateWakeUpShortensTheSlicesAfterItNotTheWait) {
  SteppedSenderClock clock;
  const int64_t start = clock.now;
  clock.overshoot[3] = 250'000'000;
  const std::atomic<bool> own_stop{false}, session_stop{false};
  EXPECT_EQ(wait_in_slices_until(20, own_stop, session_stop, nullptr, clock.clock()), SliceWaitEnd::Slept);
  EXPECT_EQ(clock.waits, slice_ends(start, 20));
  EXPECT_EQ(clock.asked_at[4], start + 650'000'000);
  EXPECT_EQ(clock.asked_at[6], start + 650'000'000);
  EXPECT_EQ(clock.asked_at[7], start + 700'000'000);
  EXPECT_EQ(clock.now, start + 20 * kSlice);
}

TEST(SupervisorWait, AStopDuringASliceEndsTheWaitAtItsEnd) {
  SteppedSenderClock clock;
  const int64_t start = clock.now;
  std::atomic<bool> own_stop{false};
  const std::atomic<bool> session_stop{false};
  clock.on_wait = [&](size_t index) {
    if (index == 4) own_stop = true;
  };
  EXPECT_TRUE(wait_in_stop_slices(80, own_stop, session_stop, clock.clock()));
  EXPECT_EQ(clock.waits, slice_ends(start, 5));
  EXPECT_EQ(clock.now, start + 5 * kSlice);
}

std::atomic<int> looks_before_cut{0};
bool cut_after_three_looks() { return looks_before_cut.fetch_add(1) >= 3; }

TEST(SupervisorWait, ACutIsAskedBeforeEverySliceAndEndsTheWait) {
  SteppedSenderClock clock;
  const int64_t start = clock.now;
  const std::atomic<bool> own_stop{false}, session_stop{false};
  looks_before_cut = 0;
  EXPECT_EQ(wait_in_slices_until(20, own_stop, session_stop, cut_after_three_looks, clock.clock()),
            SliceWaitEnd::CutShort);
  EXPECT_EQ(clock.waits, slice_ends(start, 3));
  EXPECT_EQ(looks_before_cut.load(), 4);
}

}  // namespace
