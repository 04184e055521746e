#include "core/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/perf_counter.h"

namespace {

uint64_t counter_to_us(int64_t counter, int64_t frequency) {
  if (frequency <= 0) return 0;
  return static_cast<uint64_t>(static_cast<double>(counter) * 1000000.0 / static_cast<double>(frequency));
}

bool format_utc_seconds(int64_t seconds, char (&out)[32]) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return false;
  return std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm) != 0;
}

}  // namespace

ClockStamp capture_clock_stamp() {
  ClockStamp stamp;
  stamp.unix_ns = system_clock_100ns() * 100;
  stamp.steady_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  stamp.qpc = perf_counter_now();
  stamp.qpc_freq = perf_counter_frequency();
  stamp.qpc_us = counter_to_us(stamp.qpc, stamp.qpc_freq);
  return stamp;
}

int64_t monotonic_us() {
  const int64_t frequency = perf_counter_frequency();
  if (frequency > 0) return static_cast<int64_t>(counter_to_us(perf_counter_now(), frequency));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000;
}

int64_t unix_time_ms() { return static_cast<int64_t>(system_clock_100ns() / 10000); }

int64_t epoch_unix_ns_qpc() {
  struct Anchors {
    int64_t counter;
    int64_t frequency;
    int64_t unix_ns;
  };
  static const Anchors anchors = [] {
    Anchors a{};
    a.counter = perf_counter_now();
    a.frequency = perf_counter_frequency();
    a.unix_ns = static_cast<int64_t>(system_clock_100ns() * 100);
    return a;
  }();
  const double frequency = anchors.frequency == 0 ? 1.0 : static_cast<double>(anchors.frequency);
  const double elapsed_ns = static_cast<double>(perf_counter_now() - anchors.counter) * 1e9 / frequency;
  return anchors.unix_ns + static_cast<int64_t>(elapsed_ns);
}

std::string format_utc_ns(uint64_t unix_ns) {
  char date[32];
  if (!format_utc_seconds(static_cast<int64_t>(unix_ns / 1000000000ULL), date)) return "unknown-time";
  char out[64];
  std::snprintf(out, sizeof out, "%s.%09lluZ", date, static_cast<unsigned long long>(unix_ns % 1000000000ULL));
  return out;
}

std::string format_utc_ms_now() {
  const uint64_t count = system_clock_100ns();
  const uint64_t seconds = count / 10000000;
  const uint64_t millis = count / 10000 - seconds * 1000;
  char date[32];
  if (!format_utc_seconds(static_cast<int64_t>(seconds), date)) return "unknown-time";
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03lluZ", date, static_cast<unsigned long long>(millis));
  return out;
}
