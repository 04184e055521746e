/*
 * Takes scheduling scopes for named tasks and compares the calling thread's policy before, during
 * and after them. A host may grant or refuse real-time rights, so the scope's own record decides
 * which expectations apply. The refusal is also forced in a child process, because lowered limits
 * and changed user ids would otherwise stay with the test runner.
 */
#include "core/mmcss_scope.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace {

int current_policy() {
  // Starts at -1, which names no Linux policy, so a failed query cannot pass for SCHED_OTHER.
  int policy = -1;
  sched_param param{};
  (void)pthread_getschedparam(pthread_self(), &policy, &param);
  return policy;
}

struct ScopeCase {
  const char* task;
  int32_t mmcss_priority;
  int32_t thread_priority;
  int realtime_policy;
};

class MmcssScopeTest : public testing::TestWithParam<ScopeCase> {};

// Runs on a thread of its own: the thread priority stays raised after the scope.
TEST_P(MmcssScopeTest, RecordsWhatItGotAndRestoresTheClassAtTheEnd) {
  const ScopeCase c = GetParam();
  std::thread([c] {
    const int before = current_policy();
    {
      MmcssScope scope(c.task, c.mmcss_priority, c.thread_priority);
      EXPECT_EQ(scope.task_name, c.task);
      EXPECT_EQ(scope.mmcss_priority, c.mmcss_priority);
      EXPECT_EQ(scope.thread_priority, c.thread_priority);
      if (scope.handle.joined) {
        EXPECT_EQ(current_policy(), c.realtime_policy);
        EXPECT_NE(scope.task_index, 0u);
      } else {
        EXPECT_EQ(current_policy(), before);
        EXPECT_FALSE(scope.mmcss_priority_ok);
        EXPECT_EQ(scope.task_index, 0u);
      }
    }
    EXPECT_EQ(current_policy(), before);
  }).join();
}

INSTANTIATE_TEST_SUITE_P(Tasks, MmcssScopeTest,
                         testing::Values(ScopeCase{"Audio", 1, 2, SCHED_RR}, ScopeCase{"Audio", 0, 1, SCHED_RR},
                                         ScopeCase{"Pro Audio", 1, 2, SCHED_FIFO},
                                         ScopeCase{"Capture", 0, 1, SCHED_RR}));

TEST(MmcssScope, AbsentTaskNameBecomesEmpty) {
  std::thread([] {
    MmcssScope scope(nullptr, 0, 0);
    EXPECT_EQ(scope.task_name, "");
  }).join();
}

// Drops the rights to real-time scheduling and to a lower nice value, takes a
// scope and ends the process with 0 when it recorded every failure and left
// the thread's class alone.
[[noreturn]] void take_scope_without_privileges() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_RTPRIO, &none);
  setrlimit(RLIMIT_NICE, &none);
  // Root's capabilities bypass both limits, so root must give up its ids too. The group goes
  // first, since changing it needs the rights that setresuid drops.
  if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
    // Code 2 tells a failed drop of rights from code 1, a scope that did not behave as expected.
    std::_Exit(2);
  }
  const int before = current_policy();
  bool ok = true;
  {
    MmcssScope scope("Pro Audio", 1, 2);
    ok = !scope.handle.joined && !scope.mmcss_priority_ok && !scope.thread_priority_ok && scope.task_index == 0 &&
         current_policy() == before;
  }
  std::_Exit(ok && current_policy() == before ? 0 : 1);
}

TEST(MmcssScope, DegradesSilentlyWithoutPrivileges) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(take_scope_without_privileges(), testing::ExitedWithCode(0), "");
}

}  // namespace
