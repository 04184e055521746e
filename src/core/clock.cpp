/*
 * Reads the system, steady and performance clocks and converts their counts to other units and to
 * UTC text. Conversions divide into whole units first and scale the remainder separately, which
 * keeps 64-bit products small. Text for dates goes through append_utc_text, whose calendar
 * arithmetic needs no library time call. Only epoch_unix_ns_qpc keeps state: one set of anchors
 * taken at its first call.
 */
#include "core/clock.h"

#include <chrono>
#include <cstdio>

#include "core/fixed_text.h"
#include "platform/perf_counter.h"

namespace {

constexpr uint64_t kSecondsPerDay = 86400;

struct CivilDate {
  uint64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (days >= 0).
CivilDate civil_from_days(uint64_t days) {
  // Counts days from 1 March of year 0, so that a leap day falls at the end of its counting year.
  // Day 0 gives z = 719468, era 4, yoe 369, doy 306 and mp 10, which is 1 January 1970.
  const uint64_t z = days + 719468;
  const uint64_t era = z / 146097;
  const uint64_t doe = z - era * 146097;
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March = 0, so 10 and 11 are January and February.
  const uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the counting year that began the March before, so the civil year is
  // one higher.
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ticks * scale / frequency, truncated, split so that no product overflows.
uint64_t scale_ticks(uint64_t ticks, uint64_t scale, uint64_t frequency) {
  // 25000000 ticks at 10000000 per second with scale 1000000 give 2 * 1000000 + 500000 = 2500000.
  return ticks / frequency * scale + ticks % frequency * scale / frequency;
}

}  // namespace

uint64_t perf_counter_to_us(int64_t counter, int64_t frequency) {
  if (frequency <= 0 || counter < 0) return 0;
  return scale_ticks(static_cast<uint64_t>(counter), 1000000, static_cast<uint64_t>(frequency));
}

void append_utc_text(FixedText<64>& out, uint64_t unix_seconds, uint64_t fraction, int fraction_digits) {
  const CivilDate date = civil_from_days(unix_seconds / kSecondsPerDay);
  const uint64_t second_of_day = unix_seconds % kSecondsPerDay;
  out.append_unsigned(date.year, 4);
  out.append("-");
  out.append_unsigned(date.month, 2);
  out.append("-");
  out.append_unsigned(date.day, 2);
  out.append("T");
  out.append_unsigned(second_of_day / 3600, 2);
  out.append(":");
  out.append_unsigned(second_of_day / 60 % 60, 2);
  out.append(":");
  out.append_unsigned(second_of_day % 60, 2);
  out.append(".");
  out.append_unsigned(fraction, fraction_digits);
  out.append("Z");
}

void append_utc_ms_text(FixedText<64>& out, uint64_t count_100ns) {
  const uint64_t seconds = count_100ns / 10000000;
  // Total milliseconds less those of the whole seconds: a count of 12345678 gives second 1 and
  // 1234 - 1000 = 234.
  append_utc_text(out, seconds, count_100ns / 10000 - seconds * 1000, 3);
}

ClockStamp capture_clock_stamp() {
  ClockStamp stamp;
  stamp.unix_ns = system_clock_100ns() * 100;
  stamp.steady_ns = steady_now_ns();
  stamp.qpc = perf_counter_now();
  stamp.qpc_freq = perf_counter_frequency();
  // Derived from the stored readings, so it always matches qpc and qpc_freq of the same stamp.
  stamp.qpc_us = perf_counter_to_us(stamp.qpc, stamp.qpc_freq);
  return stamp;
}

int64_t media_frames_to_ns(uint64_t frames) {
  // 66150 frames are one whole second plus 22050 frames, so 1000000000 + 500000000 ns.
  return static_cast<int64_t>(frames / 44100 * 1'000'000'000 + frames % 44100 * 1'000'000'000 / 44100);
}

int64_t monotonic_us() {
  const int64_t frequency = perf_counter_frequency();
  if (frequency > 0) return static_cast<int64_t>(perf_counter_to_us(perf_counter_now(), frequency));
  // Without a usable counter frequency the steady clock stands in.
  return steady_now_ns() / 1000;
}

int64_t unix_time_ms() { return static_cast<int64_t>(system_clock_100ns() / 10000); }

int64_t epoch_unix_ns_qpc() {
  struct Anchors {
    int64_t counter;
    int64_t frequency;
    int64_t unix_ns;
  };
  // A function-local static is initialised exactly once even when several
  // threads make the first call together.
  static const Anchors anchors = [] {
    Anchors a{};
    a.counter = perf_counter_now();
    a.frequency = perf_counter_frequency();
    a.unix_ns = static_cast<int64_t>(system_clock_100ns() * 100);
    return a;
  }();
  // A divisor of 1 replaces a frequency that is not positive, which keeps the division defined.
  const uint64_t frequency = anchors.frequency <= 0 ? 1 : static_cast<uint64_t>(anchors.frequency);
  const int64_t elapsed = perf_counter_now() - anchors.counter;
  return anchors.unix_ns + static_cast<int64_t>(scale_ticks(static_cast<uint64_t>(elapsed), 1000000000, frequency));
}

std::string format_utc_ns(uint64_t unix_ns) {
  FixedText<64> text;
  append_utc_text(text, unix_ns / 1000000000ULL, unix_ns % 1000000000ULL, 9);
  return std::string(text.view());
}

std::string format_utc_ms_now() {
  FixedText<64> text;
  append_utc_ms_text(text, system_clock_100ns());
  return std::string(text.view());
}

NtpTime ntp_time_from_unix_ns(uint64_t unix_ns) {
  // 70 years with 17 leap days are 25567 days, times 86400 seconds.
  constexpr uint64_t kNtpUnixOffsetSeconds = 2208988800ULL;
  NtpTime ntp;
  ntp.seconds = unix_ns / 1000000000ULL + kNtpUnixOffsetSeconds;
  // Half a second, 500000000 ns, becomes 2147483648, or 0x80000000. The largest remainder still
  // gives a value below 2^32.
  ntp.fraction = static_cast<uint64_t>(static_cast<double>(unix_ns % 1000000000ULL) * 4294967296.0 / 1000000000.0);
  return ntp;
}

std::string format_ntp64(const NtpTime& ntp) {
  char out[40];
  // Even two 16-digit values need only 2 + 32 + 1 = 35 bytes of the buffer.
  std::snprintf(out, sizeof out, "0x%08llx%08llx", static_cast<unsigned long long>(ntp.seconds),
                static_cast<unsigned long long>(ntp.fraction));
  return out;
}
