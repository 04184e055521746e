/*
 * The constructor asks for SCHED_FIFO first and tries nice -10 only when that is refused, then
 * lowers the timer slack whichever way that went. The flags keep what succeeded, and describe()
 * prints them. The destructor writes back the slack that the constructor read before changing it.
 */
#include "platform/sender_thread_tuning.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
constexpr unsigned long kSenderTimerSlackNs = 1000;
}

SenderThreadTuning::SenderThreadTuning() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 1;
  realtime_class = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  if (!realtime_class) {
    // Linux keeps a nice value per thread, so PRIO_PROCESS is given the kernel's thread id here.
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    raised_priority = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -10) == 0;
  }
  int previous = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (previous >= 0) previous_timer_slack_ns = static_cast<unsigned long>(previous);
  timer_slack_set = prctl(PR_SET_TIMERSLACK, kSenderTimerSlackNs, 0, 0, 0) == 0;
}

SenderThreadTuning::~SenderThreadTuning() {
  if (timer_slack_set && previous_timer_slack_ns != 0) {
    (void)prctl(PR_SET_TIMERSLACK, previous_timer_slack_ns, 0, 0, 0);
  }
}

std::string SenderThreadTuning::describe() const {
  return std::string("realtime_class=") + (realtime_class ? "true" : "false") +
         " raised_priority=" + (raised_priority ? "true" : "false") +
         " timer_slack_1us=" + (timer_slack_set ? "true" : "false");
}
