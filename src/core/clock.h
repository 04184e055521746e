#pragma once
// Clock readings shared by every subsystem. All functions may run on any thread.
#include <cstdint>
#include <string>

#include "core/fixed_text.h"

// One reading of all clocks, taken in this order: system clock, steady clock,
// performance counter, counter frequency.
struct ClockStamp {
  uint64_t unix_ns = 0;    // system clock, a multiple of 100 ns
  int64_t steady_ns = 0;   // std::chrono::steady_clock
  int64_t qpc = 0;         // performance counter ticks
  int64_t qpc_freq = 0;    // ticks per second
  uint64_t qpc_us = 0;     // perf_counter_to_us(qpc, qpc_freq)
};

[[nodiscard]] ClockStamp capture_clock_stamp();
// Monotonic microseconds from the performance counter (perf_counter_to_us, so
// no overflow however long the machine has run); the time base of pacing.
[[nodiscard]] int64_t monotonic_us();
// The duration of `frames` at the media rate of 44100 frames per second in
// nanoseconds, truncated; exact integer arithmetic, no overflow over days.
[[nodiscard]] int64_t media_frames_to_ns(uint64_t frames);
// System clock as Unix milliseconds.
[[nodiscard]] int64_t unix_time_ms();
// Unix nanoseconds that advance with the performance counter from anchors fixed
// once per process; never goes backwards, ignores later system clock changes.
[[nodiscard]] int64_t epoch_unix_ns_qpc();
// counter * 1000000 / frequency, truncated, in exact integer arithmetic: no
// overflow and no rounding error however long the machine has run; 0 when the
// frequency is not positive.
[[nodiscard]] uint64_t perf_counter_to_us(int64_t counter, int64_t frequency);
// "%Y-%m-%dT%H:%M:%S" of whole Unix seconds followed by "." and the fraction
// with `fraction_digits` zero-padded digits and "Z". No allocation, locale or
// lock: async-signal-safe.
void append_utc_text(FixedText<64>& out, uint64_t unix_seconds, uint64_t fraction, int fraction_digits);
// "%Y-%m-%dT%H:%M:%S.<3 digits>Z" of a system clock reading in 100 ns units.
// Async-signal-safe.
void append_utc_ms_text(FixedText<64>& out, uint64_t count_100ns);
// "%Y-%m-%dT%H:%M:%S.<9 digits>Z" of a Unix nanosecond time.
[[nodiscard]] std::string format_utc_ns(uint64_t unix_ns);
// "%Y-%m-%dT%H:%M:%S.<3 digits>Z" of now (computed arithmetically, so it cannot fail).
[[nodiscard]] std::string format_utc_ms_now();

// NTP time of a Unix nanosecond time: seconds since 1900 and the fraction of
// the second in 2^-32 units (computed in double precision, truncated).
struct NtpTime {
  uint64_t seconds = 0;
  uint64_t fraction = 0;
};
[[nodiscard]] NtpTime ntp_time_from_unix_ns(uint64_t unix_ns);
// "0x" + seconds and fraction in lower-case hex, each zero-padded to at least 8 digits.
[[nodiscard]] std::string format_ntp64(const NtpTime& ntp);
