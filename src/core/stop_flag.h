#pragma once
// A stop flag that threads poll and that also wakes, the moment it is set,
// every thread sleeping on it. A paced loop can then sleep to its own
// deadline in one wait and still see a stop at once, instead of waking in
// short slices only to look at the flag.
#include <atomic>
#include <cstdint>

class StopFlag {
 public:
  StopFlag() = default;
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  [[nodiscard]] bool load() const { return raised_.load(); }
  // Setting it wakes every waiter; clearing it wakes nobody.
  void store(bool value);
  // Code that only polls keeps taking a plain atomic flag.
  operator const std::atomic<bool>&() const { return raised_; }

  // Sleeps until the flag is set or CLOCK_MONOTONIC reaches `deadline_ns`;
  // true when the flag is set. Any thread.
  bool wait_until_monotonic_ns(int64_t deadline_ns) const;

 private:
  std::atomic<bool> raised_{false};
  // The same flag as a word the waiters sleep on (1 set, 0 clear): the kernel
  // compares it before each sleep, so a store between a waiter's last look and
  // its sleep still ends the sleep, and a timed wait that runs to its deadline
  // takes no lock.
  std::atomic<uint32_t> word_{0};
};
