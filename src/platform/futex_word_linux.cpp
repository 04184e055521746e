#include "platform/futex_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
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

bool sleep_on_either_word_until_monotonic_ns(const std::atomic<uint32_t>& first, uint32_t first_expected,
                                            const std::atomic<uint32_t>& second, uint32_t second_expected,
                                            int64_t deadline_ns) {
  // Once refused, always refused: later calls go straight to the caller's slices.
  static std::atomic<bool> refused{false};
  if (refused.load()) return false;
  if (deadline_ns <= 0) return true;
  futex_waitv words[2] = {};
  words[0].uaddr = reinterpret_cast<uintptr_t>(futex_address(first));
  words[0].val = first_expected;
  words[0].flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
  words[1].uaddr = reinterpret_cast<uintptr_t>(futex_address(second));
  words[1].val = second_expected;
  words[1].flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
  const timespec deadline{static_cast<time_t>(deadline_ns / 1'000'000'000),
                          static_cast<long>(deadline_ns % 1'000'000'000)};
  // futex_waitv takes an absolute deadline on the clock it is given.
  if (syscall(SYS_futex_waitv, words, 2, 0, deadline_ns == kNoDeadlineNs ? nullptr : &deadline, CLOCK_MONOTONIC) ==
      -1) {
    const int error = errno;
    // A changed word, the deadline and a signal are ordinary ends; anything
    // else means the kernel will not do this sleep.
    if (error != EAGAIN && error != ETIMEDOUT && error != EINTR) {
      refused.store(true);
      return false;
    }
  }
  return true;
}

void wake_word_sleepers(const std::atomic<uint32_t>& word) {
  (void)syscall(SYS_futex, futex_address(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0);
}
