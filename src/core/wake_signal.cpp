#include "core/wake_signal.h"

#include "platform/futex_word.h"

void WakeSignal::notify_all() {
  wakes_.fetch_add(1);
  // A waiter counts itself before it lets go of the mutex, and the condition
  // it waits for changes under that mutex, so a waiter that could miss this
  // change is already counted here.
  if (sleepers_.load() != 0) wake_word_sleepers(wakes_);
}

void WakeSignal::sleep_once(std::unique_lock<std::mutex>& lock, int64_t deadline_ns) {
  // Read under the mutex: a notify after the unlock changes the word, and the
  // kernel then declines the sleep.
  const uint32_t seen = wakes_.load();
  sleepers_.fetch_add(1);
  lock.unlock();
  sleep_on_word_until_monotonic_ns(wakes_, seen, deadline_ns);
  sleepers_.fetch_sub(1);
  lock.lock();
}
