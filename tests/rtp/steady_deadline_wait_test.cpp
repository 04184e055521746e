// The sender's wait on the real steady clock: it sleeps to its deadline and
// never returns before it. std::chrono::steady_clock, which reads the same
// monotonic clock through the C++ library, is the judge.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "rtp/rtp_pacing.h"

namespace {

int64_t library_steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct WaitCase {
  const char* name;
  int64_t distance_ns;  // target minus now when the wait starts
};

class SteadyDeadlineWait : public testing::TestWithParam<WaitCase> {};

TEST_P(SteadyDeadlineWait, ReturnsOnlyOnceTheTargetIsReached) {
  const int64_t target = steady_clock_ns() + GetParam().distance_ns;
  wait_until_steady_ns(target);
  EXPECT_GE(library_steady_ns(), target);
}

INSTANTIATE_TEST_SUITE_P(Cases, SteadyDeadlineWait,
                         testing::Values(WaitCase{"already_passed", -5'000'000}, WaitCase{"now", 0},
                                         WaitCase{"within_a_timer_tick", 300'000}, WaitCase{"one_packet", 7'981'859},
                                         WaitCase{"three_packets", 23'945'577}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sender thread spends a packet's time asleep, not yielding through the last
// milliseconds: 25 waits of 4 ms take a small part of 100 ms of CPU (a spin
// through the final millisecond of each would take about a quarter of it).
TEST(SteadyDeadlineWaitCost, SleepsInsteadOfSpinning) {
  const double cpu_start = thread_cpu_ms();
  int64_t target = steady_clock_ns();
  for (int i = 0; i < 25; ++i) {
    target += 4'000'000;
    wait_until_steady_ns(target);
  }
  const double cpu_ms = thread_cpu_ms() - cpu_start;
  EXPECT_GE(library_steady_ns(), target);
  EXPECT_LT(cpu_ms, 10.0) << "25 waits of 4 ms used " << cpu_ms << " ms of CPU";
}

std::atomic<int> g_interruptions{0};
void count_interruption(int) { g_interruptions.fetch_add(1); }

// A signal handler installed without SA_RESTART interrupts the sleep; the
// wait goes back to sleep and still ends at its own target.
TEST(SteadyDeadlineWaitSignals, AnInterruptedSleepStillEndsAtItsTarget) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = count_interruption;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  g_interruptions = 0;
  std::atomic<bool> waiting{false};
  std::atomic<bool> done{false};
  std::atomic<int> interrupted_while_waiting{0};
  const int64_t target = steady_clock_ns() + 60'000'000;
  int64_t returned_at = 0;
  std::thread waiter([&] {
    waiting = true;
    wait_until_steady_ns(target);
    returned_at = library_steady_ns();
    interrupted_while_waiting = g_interruptions.load();
    done = true;
  });
  while (!waiting.load()) std::this_thread::yield();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done.load() && std::chrono::steady_clock::now() < give_up) {
    pthread_kill(waiter.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  waiter.join();
  ASSERT_EQ(sigaction(SIGUSR1, &previous, nullptr), 0);
  EXPECT_GE(returned_at, target);
  EXPECT_GT(interrupted_while_waiting.load(), 0);
}

}  // namespace
