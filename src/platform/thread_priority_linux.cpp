/*
 * Changes the calling thread's scheduling in two separate ways: a real-time class, tracked by a
 * token, or a nice value. Joining saves the old policy and priority in the token, level changes
 * reuse its policy, and leaving applies the saved pair. A token that never joined makes the later
 * calls do nothing.
 */
#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr int kNormalRealtimePriority = 14;
constexpr int kRealtimeStepPerLevel = 2;
constexpr int kNiceStepPerLevel = -5;
constexpr int kTimeCriticalLevel = 15;

int realtime_priority_for_level(int level) {
  // Level -2 gives 14 - 4 = 10 and level 2 gives 18; a level of 5 is clamped to 2 first.
  return kNormalRealtimePriority + kRealtimeStepPerLevel * std::clamp(level, -2, 2);
}

bool apply_policy(int policy, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), policy, &param) == 0;
}

}  // namespace

RealtimeClassToken join_realtime_class(std::string_view task_name) {
  RealtimeClassToken token;
  sched_param previous{};
  if (pthread_getschedparam(pthread_self(), &token.previous_policy, &previous) != 0) return token;
  token.previous_priority = previous.sched_priority;
  token.policy = task_name == "Pro Audio" ? SCHED_FIFO : SCHED_RR;
  token.priority = realtime_priority_for_level(0);
  token.joined = apply_policy(token.policy, token.priority);
  return token;
}

bool set_realtime_class_priority(RealtimeClassToken& token, int level) {
  if (!token.joined) return false;
  const int priority = realtime_priority_for_level(level);
  if (!apply_policy(token.policy, priority)) return false;
  token.priority = priority;
  return true;
}

void leave_realtime_class(const RealtimeClassToken& token) {
  if (token.joined) (void)apply_policy(token.previous_policy, token.previous_priority);
}

bool set_current_thread_priority_level(int level) {
  // Level 2 gives -10 and level -1 gives 5; level -4 would give 20 and is held at 19.
  const int nice_value = level >= kTimeCriticalLevel ? -20 : std::clamp(level * kNiceStepPerLevel, -20, 19);
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  return setpriority(PRIO_PROCESS, tid, nice_value) == 0;
}
