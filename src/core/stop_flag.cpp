/*
 * Keeps the flag twice, as a bool for polling and as a futex word for sleeping, and sleeps on the
 * clock alone when a plain wait's deadline is near.
 */
#include "core/stop_flag.h"

#include <algorithm>
#include <chrono>

#include "platform/futex_word.h"
#include "platform/monotonic_sleep.h"

namespace {

// steady_clock is CLOCK_MONOTONIC here, the clock the deadlines are on.
int64_t monotonic_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void StopFlag::store(bool value) {
  // Raised before the word changes, so a waiter that the word wakes already finds the flag set.
  raised_.store(value);
  word_.store(value ? 1 : 0);
  // A stop is rare: every set wakes whoever sleeps on the word.
  if (value) wake_word_sleepers(word_);
}

bool StopFlag::wait_until_monotonic_ns(int64_t deadline_ns) const {
  if (!raised_.load() && deadline_ns - monotonic_now_ns() <= kClockSleepLimitNs) {
    sleep_until_monotonic_ns(deadline_ns);
    return raised_.load();
  }
  while (!raised_.load() && monotonic_now_ns() < deadline_ns) sleep_on_word_until_monotonic_ns(word_, 0, deadline_ns);
  return raised_.load();
}

bool StopFlag::wait_for_word_until_monotonic_ns(const std::atomic<uint32_t>& word, uint32_t expected,
                                                int64_t deadline_ns) const {
  if (raised_.load()) return true;
  if (!sleep_on_either_word_until_monotonic_ns(word, expected, word_, 0, deadline_ns)) {
    // Reached when the two-word sleep returns false: this one watches only the caller's word, so
    // it is cut short to look at the flag again.
    sleep_on_word_until_monotonic_ns(word, expected, std::min(deadline_ns, monotonic_now_ns() + kClockSleepLimitNs));
  }
  return raised_.load();
}
