#include "platform/futex_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace {

// The kernel compares the word with the expected value while it holds the
// futex's queue lock, so a change and wake between our look and our sleep is
// never lost.
uint32_t* futex_address(const std::atomic<uint32_t>& word) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&word));
}

}  // namespace

void sleep_on_word_until_monotonic_ns(const std::atomic<uint32_t>& word, uint32_t expected, int64_t deadline_ns) {
  if (deadline_ns <= 0) return;
  const timespec deadline{static_cast<time_t>(deadline_ns / 1'000'000'000),
                          static_cast<long>(deadline_ns % 1'000'000'000)};
  // FUTEX_WAIT_BITSET takes an absolute deadline on CLOCK_MONOTONIC.
  (void)syscall(SYS_futex, futex_address(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
                deadline_ns == kNoDeadlineNs ? nullptr : &deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void wake_word_sleepers(const std::atomic<uint32_t>& word) {
  (void)syscall(SYS_futex, futex_address(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0);
}
