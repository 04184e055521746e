#include "core/stop_flag.h"

#include <chrono>

void StopFlag::store(bool value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    raised_.store(value);
  }
  if (value) changed_.notify_all();
}

bool StopFlag::wait_until_monotonic_ns(int64_t deadline_ns) const {
  // steady_clock is CLOCK_MONOTONIC here, and its waits are timed on it.
  const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadline_ns)};
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return raised_.load(); });
}
