#pragma once
// Scheduling of the paced RTP sender thread: a real-time class where the
// process may use one (else a raised nice value), and a fine timer slack, for
// the lifetime of the scope. Failures are recorded, never fatal. Construct and
// destroy on the thread being tuned.
#include <string>

struct SenderThreadTuning {
  SenderThreadTuning();
  ~SenderThreadTuning();
  SenderThreadTuning(const SenderThreadTuning&) = delete;
  SenderThreadTuning& operator=(const SenderThreadTuning&) = delete;

  bool realtime_class = false;
  bool raised_priority = false;
  bool timer_slack_set = false;
  unsigned long previous_timer_slack_ns = 0;
  [[nodiscard]] std::string describe() const;
};
