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
// Wakes every thread sleeping on `word`; call it after changing the word.
void wake_word_sleepers(const std::atomic<uint32_t>& word);
