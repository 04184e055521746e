#pragma once
// Sleeping to an absolute time on the monotonic clock, the clock that the
// performance counter and the paced sender's deadlines read. The kernel's
// high-resolution timers typically wake the thread tens of microseconds after
// the target (with the timer slack lowered, see SenderTimerSlackScope), so a
// sender that must meet its deadlines to a fraction of a millisecond sleeps
// instead of spinning through the last milliseconds.
#include <cstdint>

// Returns once CLOCK_MONOTONIC has reached target_ns, never before, also when
// a signal interrupts the sleep; a target already passed returns at once.
// Any thread may call it.
void sleep_until_monotonic_ns(int64_t target_ns);
