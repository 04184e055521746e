// The sender's wait on the real steady clock never returns before its
// deadline, also when signals interrupt its sleep. std::chrono::steady_clock,
// which reads the same monotonic clock through the C++ library, is the judge.
// What the wait costs and how late it wakes is measured by bench/tool_rtp_pacing
// and bench/tool_pipeline_stream.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rtp/rtp_pacing.h"

namespace {

int64_t library_steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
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
