#pragma once
// The high-resolution performance counter: CLOCK_MONOTONIC reported in 100 ns
// ticks, so that tick arithmetic written for a 10 MHz counter holds unchanged.
#include <cstdint>

inline constexpr int64_t kPerfCounterFrequency = 10'000'000;

// Current counter value in 100 ns ticks; never fails on Linux.
[[nodiscard]] int64_t perf_counter_now();
// Ticks per second (always kPerfCounterFrequency).
[[nodiscard]] int64_t perf_counter_frequency();
// System clock (CLOCK_REALTIME) as 100 ns units since 1970-01-01.
[[nodiscard]] uint64_t system_clock_100ns();
