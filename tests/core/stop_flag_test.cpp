#include "core/stop_flag.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/futex_word.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool reads_set(const std::atomic<bool>& polled) { return polled.load(); }

}  // namespace

TEST(StopFlag, AWaitWithoutAStopEndsAtItsDeadlineAndNeverBefore) {
  const StopFlag flag;
  for (const int64_t ahead_ns : {int64_t{-1'000'000}, int64_t{0}, int64_t{3'000'000}, int64_t{20'000'000}}) {
    SCOPED_TRACE(ahead_ns);
    const int64_t deadline = monotonic_ns() + ahead_ns;
    EXPECT_FALSE(flag.wait_until_monotonic_ns(deadline));
    EXPECT_GE(monotonic_ns(), deadline);
  }
}

TEST(StopFlag, ASetFlagEndsEveryWaitAtOnceUntilItIsCleared) {
  StopFlag flag;
  flag.store(true);
  EXPECT_TRUE(flag.load());
  EXPECT_TRUE(reads_set(flag));  // code that only polls sees the same flag
  EXPECT_TRUE(flag.wait_until_monotonic_ns(monotonic_ns() + 60'000'000'000));
  flag.store(false);
  EXPECT_FALSE(reads_set(flag));
  EXPECT_FALSE(flag.wait_until_monotonic_ns(monotonic_ns() + 1'000'000));
}

// The setter may run just before, during or just after the waiter's last look
// at the flag; in every round the far-off wait must end on the store. A lost
// wake-up would leave the waiter asleep for 30 s and trip the watchdog.
TEST(StopFlagConcurrency, ASetFromAnotherThreadEndsAFarWaitWithNoLostWakeUp) {
  for (int round = 0; round < 300; ++round) {
    StopFlag flag;
    std::atomic<bool> waiting{false}, done{false}, saw_set{false};
    std::thread waiter([&] {
      waiting.store(true);
      saw_set.store(flag.wait_until_monotonic_ns(monotonic_ns() + 30'000'000'000));
      done.store(true);
    });
    while (!waiting.load()) std::this_thread::yield();
    for (int spin = 0; spin < round % 7 * 50; ++spin) std::this_thread::yield();
    flag.store(true);
    const bool ended = duv_test::wait_until([&] { return done.load(); }, 10s);
    waiter.join();
    ASSERT_TRUE(ended) << "round " << round;
    ASSERT_TRUE(saw_set.load()) << "round " << round;
  }
}

// A wait that ends within a block sleeps on the clock alone: a set meanwhile
// ends no sleep, but the waiter reports it when its sleep ends. A loop that
// sleeps block by block, as a paced thread does, so ends within a block of
// the set, in every round wherever the set falls.
TEST(StopFlagConcurrency, ALoopOfWaitsWithinABlockEndsOnASet) {
  for (int round = 0; round < 50; ++round) {
    StopFlag flag;
    std::atomic<bool> waiting{false}, done{false}, give_up{false};
    std::thread waiter([&] {
      waiting.store(true);
      while (!flag.wait_until_monotonic_ns(monotonic_ns() + StopFlag::kClockSleepLimitNs) && !give_up.load()) {
      }
      done.store(true);
    });
    while (!waiting.load()) std::this_thread::yield();
    for (int spin = 0; spin < round % 7 * 50; ++spin) std::this_thread::yield();
    flag.store(true);
    const bool ended = duv_test::wait_until([&] { return done.load(); }, 10s);
    give_up.store(true);
    waiter.join();
    ASSERT_TRUE(ended) << "round " << round;
  }
}

TEST(StopFlagConcurrency, OneSetWakesEveryWaiter) {
  StopFlag flag;
  std::atomic<int> started{0}, woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      started.fetch_add(1);
      if (flag.wait_until_monotonic_ns(monotonic_ns() + 30'000'000'000)) woken.fetch_add(1);
    });
  }
  ASSERT_TRUE(duv_test::wait_until([&] { return started.load() == 4; }, 10s));
  flag.store(true);
  const bool all = duv_test::wait_until([&] { return woken.load() == 4; }, 10s);
  for (std::thread& t : waiters) t.join();
  EXPECT_TRUE(all);
}

// A thread that sleeps on another word too (news from a producer) is woken
// by either: the word's change or the flag's set, wherever it lands against
// the waiter's last look; the waiter tells which by the flag. A lost wake-up
// would leave it asleep for 30 s and trip the watchdog.
TEST(StopFlagConcurrency, AWaitForAWordEndsOnItsChangeOrOnASetWithNoLostWakeUp) {
  for (int round = 0; round < 300; ++round) {
    const bool by_set = round % 2 == 1;
    StopFlag flag;
    std::atomic<uint32_t> news{0};
    std::atomic<bool> waiting{false}, done{false}, saw_set{false};
    std::thread waiter([&] {
      const uint32_t seen = news.load();
      waiting.store(true);
      bool set = false;
      while (!set && news.load() == seen) {
        set = flag.wait_for_word_until_monotonic_ns(news, seen, monotonic_ns() + 30'000'000'000);
      }
      saw_set.store(set);
      done.store(true);
    });
    while (!waiting.load()) std::this_thread::yield();
    for (int spin = 0; spin < round % 7 * 50; ++spin) std::this_thread::yield();
    if (by_set) {
      flag.store(true);
    } else {
      news.fetch_add(1);
      wake_word_sleepers(news);
    }
    const bool ended = duv_test::wait_until([&] { return done.load(); }, 10s);
    waiter.join();
    ASSERT_TRUE(ended) << "round " << round;
    ASSERT_EQ(saw_set.load(), by_set) << "round " << round;
  }
}
