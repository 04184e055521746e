#pragma once
// Times one thread over a span of the real clock (the kernel's per-thread
// scheduler figures): how long the span took, how long of it the thread stood
// ready to run with no core given to it (never more than the span) and how
// long it ran on a core.
//
// A stop is judged by it: it ends within its bound plus the wait of the one
// thread whose end the stop waits for, from the stop on, and that thread ran
// on a core at most a bound of its own meanwhile. A starved host thus
// stretches the bound by what it kept from that thread alone (never by the
// waits of the other threads of the process, which a busy host piles up many
// times faster than the clock), a stop that hangs on a socket or a join is not
// ready to run and earns nothing, and a stop that spins uses the core it gets.
// A host that stood still as a whole (a frozen virtual machine, cores the
// hypervisor took) shows in no thread's wait, as nothing was ready to run on
// it: the bound also stretches by the host stalls the witness saw in the
// span (support/host_stall_witness.h), less what of them the thread's own
// wait already holds.
//
//   duv_test::ThreadTimer timer(tid_of_the_thread_that_ends);
//   timer.start();                // just before the stop is raised
//   ...raise the stop, see the thread's end...
//   EXPECT_TRUE(duv_test::stopped_within(timer.end(), 1500ms, 250ms));
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/host_stall_witness.h"

namespace duv_test {

// One thread's scheduler figures: nanoseconds on a core and ready to run
// with none (/proc/<pid>/task/<tid>/schedstat) and its start time in clock
// ticks since boot (field 22 of its stat), which tells it apart from a later
// thread given the same id.
struct ThreadTimes {
  uint64_t on_cpu_ns = 0;
  uint64_t waited_ns = 0;
  uint64_t started_ticks = 0;
};

// Thread `tid` of process `pid` now; nothing once it has ended.
[[nodiscard]] std::optional<ThreadTimes> read_thread_times(pid_t pid, pid_t tid);

// The figures of one thread from a first sample to its last before it ended.
struct ThreadSpan {
  ThreadTimes first;
  ThreadTimes last;
  bool ended = false;
};

// A span from its first sample; an already ended thread gives an ended span.
[[nodiscard]] ThreadSpan span_from(const std::optional<ThreadTimes>& first);

// Adds one sample: a missing thread, another thread with the same id (a
// different start time) or figures that went back end the span for good, so
// nothing read after the thread's end counts.
void add_sample(ThreadSpan& span, const std::optional<ThreadTimes>& sample);

// The figures of a thread as sampled at a moment of the steady clock.
struct ThreadSample {
  std::chrono::steady_clock::time_point at;
  ThreadTimes times;
};

// The part of [from, to] that `stalls` cover, less the thread's wait for a
// core across each of them, read from the `samples` (oldest first) around it:
// a host frozen whole leaves its threads waiting for nothing, and what of a
// stall the thread stood ready to run (a core the hypervisor took while the
// thread was queued for it) is in that wait already and counts once.
[[nodiscard]] std::chrono::milliseconds stalled_beyond_waits(const std::vector<HostStall>& stalls,
                                                             const std::vector<ThreadSample>& samples,
                                                             std::chrono::steady_clock::time_point from,
                                                             std::chrono::steady_clock::time_point to);

// What a span took, how long of it the thread stood ready with no core (at
// most the whole span), how long the host stood still in witnessed stalls
// beyond that wait, and how long the thread ran. The span's ends on the
// steady clock (ns) name its stalls.
struct ThreadFigures {
  std::chrono::milliseconds took{};
  std::chrono::milliseconds waited{};
  std::chrono::milliseconds stalled{};
  std::chrono::milliseconds on_cpu{};
  int64_t from_ns = 0;
  int64_t to_ns = 0;
};

class ThreadTimer {
 public:
  // Thread `tid` of process `pid` (the main thread of another process has its
  // pid as tid); for a stop, the thread whose end the stop waits for.
  explicit ThreadTimer(pid_t tid, pid_t pid = getpid()) : pid_(pid), tid_(tid) {}
  ~ThreadTimer();
  ThreadTimer(const ThreadTimer&) = delete;
  ThreadTimer& operator=(const ThreadTimer&) = delete;

  // The span starts now (for a stop: it is raised now); from any thread,
  // once. Samples the thread every 2 ms from here on: its last figures go
  // with it when it ends.
  void start();
  // The span's end as the test sees it now (for a stop: the thread's end has
  // been seen); after start(), once.
  [[nodiscard]] ThreadFigures end();
  // The figures between two moments of the steady clock within the span
  // (after end()), from the samples nearest inside them.
  [[nodiscard]] ThreadFigures between(std::chrono::steady_clock::time_point from,
                                      std::chrono::steady_clock::time_point to) const;

 private:
  // Adds a sample taken at `at` unless the thread's span has ended.
  void record(std::chrono::steady_clock::time_point at, const std::optional<ThreadTimes>& sample);

  pid_t pid_;
  pid_t tid_;
  std::chrono::steady_clock::time_point started_at_;
  std::mutex mutex_;
  ThreadSpan span_;
  std::vector<ThreadSample> samples_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

// The calling thread's id, for a ThreadTimer of a thread that reports it.
[[nodiscard]] pid_t this_thread_id();

// The ids of this process's threads now, ascending.
[[nodiscard]] std::vector<pid_t> thread_ids();

// How long this process's threads that are not among `before` (ascending, as
// thread_ids() gives them) have stood ready to run with no core, in all, in
// ns: the threads a span started, read before they end.
[[nodiscard]] int64_t run_queue_wait_of_threads_since(const std::vector<pid_t>& before);

// "<took> ms (<waited> ms of it ready with no core, <stalled> ms more with
// the host stood still, <on_cpu> ms on a core)".
[[nodiscard]] std::string figures_text(const ThreadFigures& stop);

// The stop's failure text: its figures against both bounds, with the host's
// load and stalls.
[[nodiscard]] std::string stop_text(const ThreadFigures& stop, std::chrono::milliseconds bound,
                                    std::chrono::milliseconds cpu_bound);

// The stop took less than `bound` plus its thread's wait for a core plus the
// host's stalls beyond that wait, and that thread ran less than `cpu_bound`
// of it.
inline testing::AssertionResult stopped_within(const ThreadFigures& stop, std::chrono::milliseconds bound,
                                               std::chrono::milliseconds cpu_bound) {
  if (stop.took < bound + stop.waited + stop.stalled && stop.on_cpu < cpu_bound) return testing::AssertionSuccess();
  return testing::AssertionFailure() << stop_text(stop, bound, cpu_bound);
}

}  // namespace duv_test
