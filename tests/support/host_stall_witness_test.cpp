// The witness against a real stall of the whole process: a child stops it
// with SIGSTOP and lets it go on a moment later, as a frozen host would.
#include "support/host_stall_witness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Stops this process for `length` from a child, then waits for the child.
void stop_this_process_for(std::chrono::milliseconds length) {
  const pid_t parent = getpid();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kill(parent, SIGSTOP);
    std::this_thread::sleep_for(length);
    kill(parent, SIGCONT);
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
}

TEST(HostStallWitness, AFrozenProcessIsSeenOnceForAsLongAsItWasFrozen) {
  const int64_t from = duv_test::host_stall_clock_ns();
  std::this_thread::sleep_for(100ms);
  const int64_t frozen_from = duv_test::host_stall_clock_ns();
  stop_this_process_for(400ms);
  const int64_t frozen_to = duv_test::host_stall_clock_ns();
  std::this_thread::sleep_for(100ms);
  const int64_t to = duv_test::host_stall_clock_ns();

  const std::string text = duv_test::host_stalls_text(from, to);
  const std::vector<duv_test::HostStall> seen = duv_test::host_stalls_between(frozen_from, frozen_to);
  ASSERT_FALSE(seen.empty()) << text;
  const int64_t longest = duv_test::longest_host_stall_ns(from, to);
  // At least the frozen time; at most all of the time between the two marks.
  EXPECT_GE(longest, 400'000'000) << text;
  EXPECT_LE(longest, frozen_to - frozen_from) << text;
  EXPECT_GE(duv_test::host_stalled_ns(from, to), longest) << text;
  EXPECT_NE(text.find("longest"), std::string::npos) << text;
  // A window that ends before the stall began does not see it.
  EXPECT_LT(duv_test::longest_host_stall_ns(from, frozen_from - 60'000'000), 400'000'000) << text;
  // Only the part inside a window counts toward its stalled time.
  EXPECT_LE(duv_test::host_stalled_ns(frozen_from + 100'000'000, frozen_from + 200'000'000), 100'000'000) << text;
}

}  // namespace
