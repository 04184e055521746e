#pragma once
// Sleeping on a 32-bit word of this process until another thread changes it,
// with an absolute deadline on CLOCK_MONOTONIC. Unlike a condition variable
// there is no mutex to take back after the wake, so a timed sleep that ends at
// its deadline costs one system call and no lock traffic.
#include <atomic>
#include <cstdint>

inline constexpr int64_t kNoDeadlineNs = INT64_MAX;

// Sleeps while `word` holds `expected`, until CLOCK_MONOTONIC reaches
// `deadline_ns` (kNoDeadlineNs: no deadline) or wake_word_sleepers is called
// on it. Returns at once when
// the word already differs; may also return early (a signal, a stale wake),
// so the caller checks its condition and deadline again.
void sleep_on_word_until_monotonic_ns(const std::atomic<uint32_t>& word, uint32_t expected, int64_t deadline_ns);
// Sleeps while `first` holds `first_expected` and `second` holds
// `second_expected`, until the deadline or a wake on either word; may also
// return early. Returns false at once where the kernel cannot sleep on two
// words (before Linux 5.16, or a system call filter refuses it): the caller
// then sleeps on one word in slices short enough to see the other change.
bool sleep_on_either_word_until_monotonic_ns(const std::atomic<uint32_t>& first, uint32_t first_expected,
                                            const std::atomic<uint32_t>& second, uint32_t second_expected,
                                            int64_t deadline_ns);
// Wakes every thread sleeping on `word`; call it after changing the word.
void wake_word_sleepers(const std::atomic<uint32_t>& word);
