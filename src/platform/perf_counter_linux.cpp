/*
 * Reads either clock through one helper that turns seconds and nanoseconds into 100 ns ticks.
 */
#include "platform/perf_counter.h"

#include <ctime>

namespace {
int64_t read_clock_100ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // 2 s and 350 ns give 20,000,003; the remainder is dropped.
  return static_cast<int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}
}  // namespace

int64_t perf_counter_now() { return read_clock_100ns(CLOCK_MONOTONIC); }

int64_t perf_counter_frequency() { return kPerfCounterFrequency; }

uint64_t system_clock_100ns() { return static_cast<uint64_t>(read_clock_100ns(CLOCK_REALTIME)); }
