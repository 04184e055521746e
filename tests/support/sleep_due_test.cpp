// When a sleeping thread is due to wake, read from the sleep it is in: a
// sleep, or a wait on a condition or a socket with a time-out, is found with
// what it asked for, the wait as one another thread may end early, a wait
// with no time-out is no sleep of the thread's own; and, sample by sample, a sleep is
// due from the earliest moment it may have begun, the same sleep keeps its
// due, a sleep resumed after a freeze keeps the one found before it, and a
// new one (the thread ran between) is due anew.
#include "support/sleep_due.h"

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <limits>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/freezer_cgroup.h"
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

// Each way a thread sleeps, found with what it asked for: how long, or the
// moment on the steady clock (a moment of the wall clock moved onto it, to
// within the moment it took to read both clocks); a wait on a condition with
// a time-out as one another thread may end early, and one with none as no
// sleep of its own.
TEST(SleepOf, FindsASleepOrAWaitWithATimeOutAndNoWaitWithoutOne) {
  const auto steady_in = [](std::chrono::nanoseconds from_now) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec + from_now.count();
  };
  std::mutex mutex;
  std::condition_variable condition;
  bool woken = false;
  const auto wake = [&] {
    const std::lock_guard lock(mutex);
    woken = true;
    condition.notify_all();
  };
  struct Row {
    const char* name;
    std::function<void()> sleep;
    // What it is found in: nothing, or how long, or a moment on the steady
    // clock (read when asked, to within `within_ns`).
    bool found;
    bool to_a_moment;
    bool may_end_early;
    std::function<int64_t()> ns;
    int64_t within_ns;
  };
  timespec moment{};
  std::chrono::system_clock::time_point wall_moment;
  uint32_t word = 0;
  const Row rows[] = {
      {"a sleep for a while", [] { std::this_thread::sleep_for(700ms); }, true, false, false,
       [] { return int64_t{700'000'000}; }, 0},
      {"a sleep to a moment",
       [&] {
         while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &moment, nullptr) != 0) {
         }
       },
       true, true, false, [&] { return static_cast<int64_t>(moment.tv_sec) * 1'000'000'000 + moment.tv_nsec; }, 0},
      {"a wait on a condition for a while",
       [&] {
         std::unique_lock lock(mutex);
         condition.wait_for(lock, 3s, [&] { return woken; });
       },
       true, true, true, [&] { return steady_in(3s); }, 0},
      {"a wait on a condition to a moment of the wall clock",
       [&] {
         std::unique_lock lock(mutex);
         condition.wait_until(lock, wall_moment, [&] { return woken; });
       },
       true, true, true, [&] { return steady_in(wall_moment - std::chrono::system_clock::now()); }, 5'000'000},
      {"a futex wait for a while",
       [&] {
         const timespec length{0, 900'000'000};
         while (__atomic_load_n(&word, __ATOMIC_SEQ_CST) == 0) {
           syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, &length, nullptr, 0);
         }
       },
       true, false, true, [] { return int64_t{900'000'000}; }, 0},
      {"a wait on a silent socket for a while",
       [&] {
         int ends[2] = {-1, -1};
         ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
         pollfd silent{ends[0], POLLIN, 0};
         while (!__atomic_load_n(&word, __ATOMIC_SEQ_CST) && poll(&silent, 1, 800) == 0) {
         }
         close(ends[0]);
         close(ends[1]);
       },
       true, false, true, [] { return int64_t{800'000'000}; }, 0},
      {"a wait on a condition with no time-out",
       [&] {
         std::unique_lock lock(mutex);
         condition.wait(lock, [&] { return woken; });
       },
       false, false, false, [] { return int64_t{0}; }, 0},
  };
  for (const Row& row : rows) {
    woken = false;
    word = 0;
    clock_gettime(CLOCK_MONOTONIC, &moment);
    moment.tv_sec += 1;
    wall_moment = std::chrono::system_clock::now() + 3s;
    // A moment reckoned from when the thread began to wait lies between
    // what it reckons to before the thread starts and once it is found.
    const int64_t asked_before = row.ns();
    const std::optional<duv_test::Sleep> found = sleep_found(row.sleep, [&] {
      wake();
      __atomic_store_n(&word, 1, __ATOMIC_SEQ_CST);
      syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    });
    ASSERT_EQ(static_cast<bool>(found), row.found) << row.name;
    if (!found) continue;
    EXPECT_EQ(found->to_a_moment, row.to_a_moment) << row.name;
    EXPECT_EQ(found->may_end_early, row.may_end_early) << row.name;
    const int64_t asked_after = row.ns();
    EXPECT_GE(found->ns, std::min(asked_before, asked_after) - row.within_ns) << row.name;
    EXPECT_LE(found->ns, std::max(asked_before, asked_after) + row.within_ns) << row.name;
  }
}

// What a thread that has just left its wait may leave in the memory of its
// asked-for time: read as no time it could ask for, it is not taken. The
// thread waits on a futex for a while (another thread ends it), its
// asked-for time rewritten while it waits: each bound just inside and just
// past.
TEST(SleepOf, TakesNoAskedForTimeThatNoSleepCouldAskFor) {
  struct Row {
    timespec asked;
    bool taken;
  };
  constexpr time_t kLatest = 4'000'000'000;
  const Row rows[] = {
      {{0, 0}, true},
      {{0, 999'999'999}, true},
      {{0, 1'000'000'000}, false},
      {{0, -1}, false},
      {{-1, 0}, false},
      {{kLatest, 999'999'999}, true},
      {{kLatest + 1, 0}, false},
      {{std::numeric_limits<time_t>::max(), 0}, false},
      {{std::numeric_limits<time_t>::min(), 0}, false},
  };
  timespec asked{30, 0};
  uint32_t word = 0;
  std::promise<pid_t> tid;
  std::thread waiting([&] {
    tid.set_value(duv_test::this_thread_id());
    while (__atomic_load_n(&word, __ATOMIC_SEQ_CST) == 0) {
      syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, &asked, nullptr, 0);
    }
  });
  const pid_t id = tid.get_future().get();
  // Found in its wait within 5 s, however starved the host.
  EXPECT_TRUE(duv_test::wait_until([&] { return static_cast<bool>(duv_test::sleep_of(getpid(), id)); }, 5s));
  for (const Row& row : rows) {
    asked = row.asked;
    const std::optional<duv_test::Sleep> found = duv_test::sleep_of(getpid(), id);
    EXPECT_EQ(static_cast<bool>(found), row.taken) << row.asked.tv_sec << " s " << row.asked.tv_nsec << " ns";
    if (found) {
      EXPECT_EQ(found->ns, static_cast<int64_t>(row.asked.tv_sec) * 1'000'000'000 + row.asked.tv_nsec);
    }
  }
  __atomic_store_n(&word, 1, __ATOMIC_SEQ_CST);
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  waiting.join();
}

// A freeze of the host (a freezer cgroup, as tests/tools/with_host_stalls
// makes) wakes a thread out of its wait on a socket to hold it with the
// wait's call unchanged: found held, where it ran and would seem to wait
// anew.
TEST(SleepOf, FindsAThreadAFreezeHoldsInItsSleepHeld) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pollfd silent{ends[0], POLLIN, 0};
    _exit(poll(&silent, 1, 20'000) == 0 ? 0 : 1);
  }
  const std::string group = std::string(duv_test::kFreezerRoot) + "/duv_sleep_due_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(group.c_str(), 0755), 0) << "the cgroup v1 freezer is needed";
  EXPECT_TRUE(duv_test::wait_until([&] { return static_cast<bool>(duv_test::sleep_of(child, child)); }, 5s));
  const std::optional<duv_test::Sleep> asleep = duv_test::sleep_of(child, child);
  EXPECT_TRUE(duv_test::write_cgroup_file(group + "/cgroup.procs", std::to_string(child)));
  EXPECT_TRUE(duv_test::write_cgroup_file(group + "/freezer.state", "FROZEN"));
  std::optional<duv_test::Sleep> frozen;
  EXPECT_TRUE(duv_test::wait_until(
      [&] {
        frozen = duv_test::sleep_of(child, child);
        return frozen && frozen->held;
      },
      5s));
  EXPECT_TRUE(duv_test::write_cgroup_file(group + "/freezer.state", "THAWED"));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  rmdir(group.c_str());
  close(ends[0]);
  close(ends[1]);
  ASSERT_TRUE(asleep && frozen);
  EXPECT_FALSE(asleep->held);
  EXPECT_EQ(frozen->call, asleep->call);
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
  duv_test::Sleep held_ten_ms = ten_ms;
  held_ten_ms.held = true;
  duv_test::Sleep to_900_ms_held = to_900_ms;
  to_900_ms_held.held = true;
  const Step steps[] = {
      {100, 5, std::nullopt, std::nullopt},
      // Begun after the sample at 100 ms: due 10 ms from then at the earliest.
      {102, 6, ten_ms, 110},
      {104, 6, ten_ms, 110},
      // The same call, but the thread ran: the next nap.
      {112, 7, ten_ms, 114},
      // The same call, the thread ran to be put aside by a freeze: the same
      // nap, held.
      {113, 8, held_ten_ms, 114},
      // A freeze between: the sleep resumed keeps its due.
      {600, 8, resumed, 114},
      // Found awake having run just over what a freeze's hold takes (1 ms):
      // it left its sleep, and one found resumed after it is not known.
      {602, 1'000'009, std::nullopt, std::nullopt},
      {604, 1'000'009, resumed, std::nullopt},
      {606, 1'000'010, to_900_ms, 900},
      {608, 1'000'010, resumed, 900},
      // Found awake having run just that: a freeze woke it to hold it, and
      // the sleep resumed after the thaw is the same.
      {610, 2'000'010, std::nullopt, std::nullopt},
      {880, 2'000'010, resumed, 900},
      // Found awake, then held in the same call, just that in all: the same.
      {882, 2'500'010, std::nullopt, std::nullopt},
      {884, 3'000'010, to_900_ms_held, 900},
      // Held in the same call having run just over it: another sleep.
      {886, 3'000'010, ten_ms, 894},
      {888, 4'000'011, held_ten_ms, 896},
  };
  duv_test::SleepDue due;
  for (const Step& step : steps) {
    const std::optional<int64_t> found = due.found(step.at_ms * 1'000'000, step.on_cpu, step.sleep);
    EXPECT_EQ(found, step.due_ms ? std::optional<int64_t>(*step.due_ms * 1'000'000) : std::nullopt) << step.at_ms;
  }
}

}  // namespace
