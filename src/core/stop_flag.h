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
  // true when the flag is set. Any thread. A deadline at most
  // kClockSleepLimitNs away is slept to on the clock alone and the flag looked
  // at on waking, so a set is seen within that much: a paced loop's sleep to
  // its next block then costs no futex call.
  bool wait_until_monotonic_ns(int64_t deadline_ns) const;

  // Sleeps until the flag is set, `word` no longer holds `expected` (another
  // thread's news, announced with wake_word_sleepers after the change), or
  // CLOCK_MONOTONIC reaches `deadline_ns`; true when the flag is set. May
  // return early, so the caller looks at its word and deadline again. Where
  // the kernel cannot sleep on two words, the flag is seen within
  // kClockSleepLimitNs, as for a short wait.
  bool wait_for_word_until_monotonic_ns(const std::atomic<uint32_t>& word, uint32_t expected,
                                        int64_t deadline_ns) const;

  // One 352-frame block at 44.1 kHz.
  static constexpr int64_t kClockSleepLimitNs = 7'981'859;

 private:
  std::atomic<bool> raised_{false};
  // The same flag as a word the waiters sleep on (1 set, 0 clear): the kernel
  // compares it before each sleep, so a store between a waiter's last look and
  // its sleep still ends the sleep, and a timed wait that runs to its deadline
  // takes no lock.
  std::atomic<uint32_t> word_{0};
};
