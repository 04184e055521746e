#pragma once
// Fine timer granularity for the paced RTP sender: the calling thread's timer
// slack is lowered to 1 us for the lifetime of the scope and restored after.
// Construct and destroy on the thread being tuned; failure is only recorded.
struct SenderTimerSlackScope {
  SenderTimerSlackScope();
  ~SenderTimerSlackScope();
  SenderTimerSlackScope(const SenderTimerSlackScope&) = delete;
  SenderTimerSlackScope& operator=(const SenderTimerSlackScope&) = delete;

  bool lowered = false;
  unsigned long previous_ns = 0;
};
