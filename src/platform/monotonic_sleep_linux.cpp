#include "platform/monotonic_sleep.h"

#include <cerrno>
#include <ctime>

void sleep_until_monotonic_ns(int64_t target_ns) {
  if (target_ns <= 0) return;
  const timespec target{static_cast<time_t>(target_ns / 1'000'000'000), static_cast<long>(target_ns % 1'000'000'000)};
  // An absolute deadline: a sleep restarted after a signal still ends at the
  // same time, and no rounding of relative intervals adds up.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
  }
}
