#pragma once
// Scheduling of the calling thread, for the real-time threads of the audio path.
// The multimedia scheduler's task registration maps onto a real-time scheduling
// class (SCHED_FIFO for "Pro Audio", SCHED_RR for every other task), its
// priority levels (-2 very low .. 2 critical) onto real-time priorities 10..18,
// and a thread priority level (1 above normal, 2 highest, 15 time critical,
// negative below normal) onto a nice value of -5 per level. Without the
// privilege for either, the call fails and the thread keeps what it had.
// Every function acts on the calling thread only.
#include <string_view>

// What joining a real-time class changed, so that leaving can restore it.
struct RealtimeClassToken {
  bool joined = false;
  int policy = 0;
  int priority = 0;
  int previous_policy = 0;
  int previous_priority = 0;
};

// Moves the calling thread into the task's real-time class at the normal level;
// joined is false (and nothing changed) when the system refuses.
[[nodiscard]] RealtimeClassToken join_realtime_class(std::string_view task_name);
// Sets the level (-2..2) within a joined class; false when refused.
[[nodiscard]] bool set_realtime_class_priority(RealtimeClassToken& token, int level);
// Restores the policy and priority the thread had before joining.
void leave_realtime_class(const RealtimeClassToken& token);
// Sets the calling thread's nice value from a thread priority level; false when refused.
[[nodiscard]] bool set_current_thread_priority_level(int level);
