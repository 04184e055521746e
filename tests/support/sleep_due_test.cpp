// When a sleeping thread is due to wake, read from the sleep it is in: a
// sleep for a while and a sleep to a moment of the steady clock are found
// with what they asked for, a wait on a condition (another thread may end it
// early) is no sleep of the thread's own; and, sample by sample, a sleep is
// due from the earliest moment it may have begun, the same sleep keeps its
// due, a sleep resumed after a freeze keeps the one found before it, and a
// new one (the thread ran between) is due anew.
#include "support/sleep_due.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "support/test_support.h"
#include "support/thread_timer.h"

namespace {

using namespace std::chrono_literals;

// The sleep a thread that runs `sleep` is found in once it is first found
// asleep; `wake` ends it.
std::optional<duv_test::Sleep> sleep_found(const std::function<void()>& sleep, const std::function<void()>& wake) {
  std::promise<pid_t> tid;
  std::thread thread([&] {
    tid.set_value(duv_test::this_thread_id());
    sleep();
  });
  const pid_t id = tid.get_future().get();
  std::optional<duv_test::Sleep> found;
  // Found asleep within 5 s, however starved the host.
  (void)duv_test::wait_until(
      [&] {
        const std::optional<duv_test::ThreadTimes> times = duv_test::read_thread_times(getpid(), id);
        if (!times || times->runnable) return false;
        found = duv_test::sleep_of(getpid(), id);
        return true;
      },
      5s);
  wake();
  thread.join();
  return found;
}

TEST(SleepOf, FindsASleepForAWhileOrToAMomentAndNoWaitOnACondition) {
  const std::optional<duv_test::Sleep> a_while = sleep_found([] { std::this_thread::sleep_for(700ms); }, [] {});
  ASSERT_TRUE(a_while);
  EXPECT_FALSE(a_while->to_a_moment);
  EXPECT_EQ(a_while->ns, 700'000'000);

  timespec moment{};
  clock_gettime(CLOCK_MONOTONIC, &moment);
  moment.tv_sec += 1;
  const std::optional<duv_test::Sleep> to_a_moment = sleep_found(
      [&] {
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &moment, nullptr) != 0) {
        }
      },
      [] {});
  ASSERT_TRUE(to_a_moment);
  EXPECT_TRUE(to_a_moment->to_a_moment);
  EXPECT_EQ(to_a_moment->ns, static_cast<int64_t>(moment.tv_sec) * 1'000'000'000 + moment.tv_nsec);

  std::mutex mutex;
  std::condition_variable condition;
  bool woken = false;
  const std::optional<duv_test::Sleep> waiting = sleep_found(
      [&] {
        std::unique_lock lock(mutex);
        condition.wait_for(lock, 3s, [&] { return woken; });
      },
      [&] {
        const std::lock_guard lock(mutex);
        woken = true;
        condition.notify_all();
      });
  EXPECT_FALSE(waiting);
}

TEST(SleepDue, ASleepIsDueFromItsEarliestStartAndKeepsItsDueUntilTheThreadRuns) {
  struct Step {
    int64_t at_ms;
    uint64_t on_cpu;
    std::optional<duv_test::Sleep> sleep;
    std::optional<int64_t> due_ms;
  };
  const duv_test::Sleep ten_ms{"230 0x0 0x0 0x7f10 0x0", 10'000'000, false, false};
  const duv_test::Sleep to_900_ms{"230 0x1 0x1 0x7f20 0x0", 900'000'000, true, false};
  const duv_test::Sleep resumed{"219 0x0", 0, false, true};
  const Step steps[] = {
      {100, 5, std::nullopt, std::nullopt},
      // Begun after the sample at 100 ms: due 10 ms from then at the earliest.
      {102, 6, ten_ms, 110},
      {104, 6, ten_ms, 110},
      // The same call, but the thread ran: the next nap.
      {112, 7, ten_ms, 114},
      // A freeze between: the sleep resumed keeps its due.
      {600, 8, resumed, 114},
      {602, 9, std::nullopt, std::nullopt},
      // Found resumed with no sleep found before it: not known.
      {604, 9, resumed, std::nullopt},
      {606, 10, to_900_ms, 900},
      {608, 10, resumed, 900},
  };
  duv_test::SleepDue due;
  for (const Step& step : steps) {
    const std::optional<int64_t> found = due.found(step.at_ms * 1'000'000, step.on_cpu, step.sleep);
    EXPECT_EQ(found, step.due_ms ? std::optional<int64_t>(*step.due_ms * 1'000'000) : std::nullopt) << step.at_ms;
  }
}

}  // namespace
