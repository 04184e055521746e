// The stop judge against stops whose kind is known, on a host the test makes
// busy with threads of its own: a prompt stop passes however starved its
// thread, a stop blocked for seconds and one that spins for seconds fail
// whether their neighbours are busy or not, all on one core or spread over
// many. The span of one thread ends at the thread's end: figures read under
// its id afterwards (another thread's) never count; a span between two
// moments holds what the thread did between them; and a stall of the whole
// host counts once, not again where the thread's own wait holds it.
#include "support/thread_timer.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using duv_test::ThreadTimes;

// A sample of a thread that started at tick 500.
ThreadTimes times(uint64_t on_cpu_ms, uint64_t waited_ms, uint64_t started = 500) {
  return {on_cpu_ms * 1000000, waited_ms * 1000000, started};
}

TEST(ThreadSpan, EndsAtTheThreadsEndAndNeverCountsALaterThreadOfTheSameId) {
  struct Case {
    const char* name;
    std::vector<std::optional<ThreadTimes>> later;
    uint64_t on_cpu_ms;
    uint64_t waited_ms;
  };
  const Case cases[] = {
      {"runs on", {times(20, 30), times(25, 90)}, 15, 80},
      {"gone, then its id is another thread's", {times(20, 30), std::nullopt, times(1, 2, 900)}, 10, 20},
      {"another thread under its id at once", {times(20, 30), times(1, 2, 900), times(5, 9, 900)}, 10, 20},
      // A start time read the same (a reused id within one tick) with figures
      // below the last: another thread all the same.
      {"figures went back", {times(20, 30), times(1, 2), times(40, 50)}, 10, 20},
  };
  for (const Case& c : cases) {
    duv_test::ThreadSpan span = duv_test::span_from(times(10, 10));
    for (const auto& sample : c.later) duv_test::add_sample(span, sample);
    EXPECT_EQ((span.last.on_cpu_ns - span.first.on_cpu_ns) / 1000000, c.on_cpu_ms) << c.name;
    EXPECT_EQ((span.last.waited_ns - span.first.waited_ns) / 1000000, c.waited_ms) << c.name;
  }
  EXPECT_TRUE(duv_test::span_from(std::nullopt).ended);
}

// A thread that had waited `waited_ms` for a core by `at_ms` into a span.
duv_test::ThreadSample sample_at(int64_t at_ms, uint64_t waited_ms) {
  return {std::chrono::steady_clock::time_point(std::chrono::milliseconds(at_ms)), times(0, waited_ms)};
}

duv_test::HostStall stall_at(int64_t start_ms, int64_t length_ms) {
  return {start_ms * 1'000'000, length_ms * 1'000'000};
}

TEST(ThreadSpan, AHostStallCountsOnceWithinTheSpanAndNotWhereTheThreadWaitedThroughIt) {
  struct Case {
    const char* name;
    std::vector<duv_test::HostStall> stalls;
    std::vector<duv_test::ThreadSample> samples;
    int64_t stalled_ms;
  };
  // Spans from 10 s to 12 s on the steady clock; a thread sampled just
  // before and after a stall from 10.2 s to 11.2 s, that waited for a core
  // `waited_ms` across it.
  const auto sampled_across = [](uint64_t waited_ms) {
    return std::vector<duv_test::ThreadSample>{sample_at(10'000, 0), sample_at(10'190, 0),
                                               sample_at(11'210, waited_ms), sample_at(12'000, waited_ms)};
  };
  const Case cases[] = {
      {"frozen: nothing ran, so nothing waited", {stall_at(10'200, 1000)}, sampled_across(5), 995},
      {"starved: the thread stood ready throughout", {stall_at(10'200, 1000)}, sampled_across(1005), 0},
      {"begun before the span", {stall_at(9'500, 800)}, {sample_at(10'000, 0), sample_at(12'000, 0)}, 300},
      {"after the thread's end, before the test saw it",
       {stall_at(11'000, 800)},
       {sample_at(10'000, 0), sample_at(10'500, 20)},
       800},
      {"two of them",
       {stall_at(10'100, 300), stall_at(11'000, 400)},
       {sample_at(10'000, 0), sample_at(10'050, 0), sample_at(10'450, 100), sample_at(12'000, 100)},
       600},
      {"past the span", {stall_at(12'500, 300)}, {sample_at(10'000, 0), sample_at(12'000, 0)}, 0},
  };
  const std::chrono::steady_clock::time_point from(10s);
  const std::chrono::steady_clock::time_point to(12s);
  for (const Case& c : cases) {
    EXPECT_EQ(duv_test::stalled_beyond_waits(c.stalls, c.samples, from, to).count(), c.stalled_ms) << c.name;
  }
  EXPECT_EQ(duv_test::stalled_beyond_waits({stall_at(10'200, 100)}, {}, from, to).count(), 100)
      << "a thread ended before the span waited for nothing in it";
}

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A thread that sleeps, then works on a core: a span of the sleep holds no
// work, a span of the work holds all of it.
TEST(ThreadTimer, ASpanBetweenTwoMomentsHoldsWhatTheThreadDidBetweenThem) {
  std::promise<pid_t> tid;
  std::promise<void> go;
  std::chrono::steady_clock::time_point woke;
  std::thread thread([&, go_future = go.get_future()]() mutable {
    tid.set_value(duv_test::this_thread_id());
    go_future.wait();
    std::this_thread::sleep_for(300ms);
    woke = std::chrono::steady_clock::now();
    const auto until = thread_cpu_time() + 300ms;
    while (thread_cpu_time() < until) {
    }
  });
  duv_test::ThreadTimer timer(tid.get_future().get());
  timer.start();
  const auto started = std::chrono::steady_clock::now();
  go.set_value();
  thread.join();
  const duv_test::ThreadFigures whole = timer.end();
  const auto ended = std::chrono::steady_clock::now();
  const duv_test::ThreadFigures asleep = timer.between(started, woke);
  const duv_test::ThreadFigures working = timer.between(woke, ended);
  EXPECT_LT(asleep.on_cpu, 50ms) << duv_test::figures_text(asleep);
  EXPECT_GE(working.on_cpu, 200ms) << duv_test::figures_text(working);
  EXPECT_GE(whole.on_cpu, 290ms) << duv_test::figures_text(whole);
  EXPECT_LE(working.waited, working.took);
}

enum class StopKind { Prompt, Blocked, Spinning };

// The judge's bounds, as a stop test of a sanitizer build would set them: a
// stop's own work on a core is small beside its time bound, which also
// holds its waits for sockets and joins.
constexpr auto kBound = 1500ms;
constexpr auto kCpuBound = 150ms;
// A prompt stop: some work on a core, then a wait of its own (a reply, a
// join) that keeps it inside the bound only while it gets its core. A blocked
// stop's sleep and a spinning stop's spin, each twice the bound and more: a
// spin of 6 s is caught while it gets a fortieth of a core.
constexpr auto kPromptWork = 50ms;
constexpr auto kPromptWaits = 1300ms;
constexpr auto kBlockedFor = 3s;
constexpr auto kSpinsFor = 6s;

void pin_to(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The last core this process may use.
int a_core() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  int last = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) last = cpu;
  }
  return last;
}

// Threads that spin until destroyed, on `cpu` (any core when negative).
class BusyNeighbours {
 public:
  BusyNeighbours(int count, int cpu) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, cpu] {
        pin_to(cpu);
        while (!done_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyNeighbours() {
    done_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  BusyNeighbours(const BusyNeighbours&) = delete;
  BusyNeighbours& operator=(const BusyNeighbours&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

// Three threads spinning on one core keep two of them waiting for it at any
// time: the waits of the threads started since a snapshot hold that (and at
// most all three threads' time), and a snapshot taken after they started
// counts none of them.
TEST(RunQueueWait, CountsTheThreadsStartedSinceASnapshotAndNoOthers) {
  const std::vector<pid_t> before = duv_test::thread_ids();
  const auto started = std::chrono::steady_clock::now();
  const BusyNeighbours spinning(3, a_core());
  const std::vector<pid_t> with_them = duv_test::thread_ids();
  std::this_thread::sleep_for(300ms);
  const int64_t waited_ns = duv_test::run_queue_wait_of_threads_since(before);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(with_them.size(), before.size() + 3);
  EXPECT_GE(waited_ns, 300'000'000) << "took " << took / 1ms << " ms";
  EXPECT_LE(waited_ns, 3 * std::chrono::nanoseconds(took).count());
  EXPECT_EQ(duv_test::run_queue_wait_of_threads_since(with_them), 0);
}

// A stop of `kind` on a thread of its own, on `cpu` (any core when
// negative), timed from the moment it is raised to its thread's end.
duv_test::ThreadFigures time_stop(StopKind kind, int cpu) {
  std::promise<pid_t> tid;
  std::promise<void> raised;
  std::thread stopping([&, raised_future = raised.get_future()]() mutable {
    pin_to(cpu);
    tid.set_value(duv_test::this_thread_id());
    raised_future.wait();
    if (kind == StopKind::Prompt) {
      const auto until = thread_cpu_time() + kPromptWork;
      while (thread_cpu_time() < until) {
      }
      std::this_thread::sleep_for(kPromptWaits);
    } else if (kind == StopKind::Blocked) {
      std::this_thread::sleep_for(kBlockedFor);
    } else {
      const auto until = std::chrono::steady_clock::now() + kSpinsFor;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
  });
  duv_test::ThreadTimer timer(tid.get_future().get());
  timer.start();
  raised.set_value();
  stopping.join();
  return timer.end();
}

struct JudgedStop {
  const char* name;
  StopKind kind;
  int neighbours;
  bool one_core;
  bool passes;
};

TEST(ThreadTimerConcurrency, JudgesPromptSlowAndSpinningStopsRightHoweverBusyTheirCore) {
  const JudgedStop cases[] = {
      {"prompt, alone", StopKind::Prompt, 0, false, true},
      {"prompt, one core, alone", StopKind::Prompt, 0, true, true},
      {"prompt, 3 busy neighbours", StopKind::Prompt, 3, false, true},
      // Starved to an eighth of its core or less: past the bound, and still prompt.
      {"prompt, one core, 7 busy neighbours", StopKind::Prompt, 7, true, true},
      {"prompt, one core, 3 busy neighbours", StopKind::Prompt, 3, true, true},
      {"blocked, alone", StopKind::Blocked, 0, false, false},
      {"blocked, one core, alone", StopKind::Blocked, 0, true, false},
      {"blocked, 3 busy neighbours", StopKind::Blocked, 3, false, false},
      {"blocked, one core, 3 busy neighbours", StopKind::Blocked, 3, true, false},
      {"spinning, alone", StopKind::Spinning, 0, false, false},
      {"spinning, one core, alone", StopKind::Spinning, 0, true, false},
      {"spinning, 3 busy neighbours", StopKind::Spinning, 3, false, false},
      {"spinning, one core, 3 busy neighbours", StopKind::Spinning, 3, true, false},
  };
  const int core = a_core();
  for (const JudgedStop& c : cases) {
    const int cpu = c.one_core ? core : -1;
    const BusyNeighbours neighbours(c.neighbours, cpu);
    const duv_test::ThreadFigures stop = time_stop(c.kind, cpu);
    const bool passed = duv_test::stopped_within(stop, kBound, kCpuBound);
    EXPECT_EQ(passed, c.passes) << c.name << ": " << duv_test::stop_text(stop, kBound, kCpuBound);
    std::cout << "[ measured ] " << c.name << ": " << duv_test::stop_text(stop, kBound, kCpuBound) << "\n";
  }
}

}  // namespace
