/*
 * Reads the calling thread's timer slack, then sets it to 1000 ns; the destructor restores it only
 * if both the read and the set worked.
 */
#include "platform/sender_timer_slack.h"

#include <sys/prctl.h>

namespace {
constexpr unsigned long kSenderTimerSlackNs = 1000;
}

SenderTimerSlackScope::SenderTimerSlackScope() {
  int previous = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (previous > 0) previous_ns = static_cast<unsigned long>(previous);
  lowered = prctl(PR_SET_TIMERSLACK, kSenderTimerSlackNs, 0, 0, 0) == 0;
}

SenderTimerSlackScope::~SenderTimerSlackScope() {
  if (lowered && previous_ns != 0) (void)prctl(PR_SET_TIMERSLACK, previous_ns, 0, 0, 0);
}
