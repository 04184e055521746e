#pragma once
// A stop flag that threads poll and that also wakes, the moment it is set,
// every thread sleeping on it. A paced loop can then sleep to its own
// deadline in one wait and still see a stop at once, instead of waking in
// short slices only to look at the flag.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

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
  mutable std::mutex mutex_;  // orders a waiter's last look before its sleep against store
  mutable std::condition_variable changed_;
};
