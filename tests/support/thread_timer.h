#pragma once
// Times the threads a stop waits for over a span of the real clock (the
// kernel's per-thread scheduler figures): how long the span took, how long of
// it those threads stood ready to run with no core given to them (never more
// than the span), how much of that wait other programs held the cores, how
// long the host stood still as a whole holding them, and how long the threads
// ran on a core.
//
// A stop is judged by it: it ends within its bound plus the wait, from the
// stop on, of the threads whose ends the stop waits for (the thread that ends,
// the threads it joins, the test thread that raises the stop and notices the
// end, the last only while it does either, not while it polls for an end
// that has not come), counted only while the cores were held by something
// other than the processes under test, plus the host's stalls that held them;
// and those threads ran on a core at most a bound of their own meanwhile.
// A wait delays the end as far as its thread had work to do: it counts in
// the share of the time the thread had a core about it that it ran, just
// before the wait or from it on, whichever is larger (a thread just woken to
// work slept before it), in full for a thread at work however starved,
// next to nothing for one that naps between looks at the clock (it waits for
// its core at every wake, sleeps again at once, and its end comes by the
// clock all the same); the wait a thread ends at the close of (it woke to
// end) held its end back in full. The waits of the threads are added up (one waits on
// another's end) but never past the clock, so the many threads a busy host
// keeps waiting at once earn no more than the time itself. Time the
// hypervisor took from a thread that was running or waking (the cores' steal)
// is such a wait too, never the processes' own. A host that stood still as a
// whole (a frozen virtual machine, cores the hypervisor took unreported)
// shows in no thread's wait, as nothing was ready to run on it: a stall the
// witness saw (support/host_stall_witness.h) counts for the delay it caused
// the threads, and a wait within it counts no more. It caused a thread the
// share of it the thread would have spent at work, as busy as it was just
// before the freeze or just after the thaw, counted as for a wait (a stop that naps between looks at the clock, or the
// test thread while it polls for an end that has not come, had next to
// nothing to do), and all of it where a thread or the span ended in it or
// just after it, but only from when the threads could run again: a thread
// asleep on a timer of its own when the host froze had nothing to do until
// its sleep fell due (support/sleep_due.h; a wait on a condition with a
// time-out too, unless it was seen awake before its due: another thread
// ended it), so a stall that covers the end of a stop that sleeps or waits
// past its bound is credited only for the delay it added to the sleep; a stall in the midst of a long sleep or a hang held
// nothing the stop was doing. A starved host thus
// stretches the bound by what it kept from those threads; the program's own
// busy threads stretch it by nothing; a stop that hangs on a socket or a join
// is not ready to run and earns nothing; and a stop that spins uses the core
// it gets.
//
//   duv_test::ThreadTimer timer({tid_of_the_thread_that_ends, duv_test::this_thread_id()});
//   timer.start();                // just before the stop is raised
//   ...raise the stop, see the thread's end...
//   EXPECT_TRUE(duv_test::stopped_within(timer.end(), 1500ms, 250ms));
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/core_share.h"
#include "support/host_stall_witness.h"
#include "support/sleep_due.h"

namespace duv_test {

// One thread's scheduler figures: nanoseconds on a core and ready to run
// with none (/proc/<pid>/task/<tid>/schedstat), its start time in clock
// ticks since boot (field 22 of its stat), which tells it apart from a later
// thread given the same id, and whether it could run (field 3).
struct ThreadTimes {
  uint64_t on_cpu_ns = 0;
  uint64_t waited_ns = 0;
  uint64_t started_ticks = 0;
  bool runnable = false;  // running or ready to run (state R) when read
};

// Thread `tid` of process `pid` now; nothing once it has ended.
[[nodiscard]] std::optional<ThreadTimes> read_thread_times(pid_t pid, pid_t tid);

// How far a stall over the end of a stop delayed it: from when every thread
// the stop waits on could run again (the latest of `dues_ns`, the moments
// the threads asleep on timers of their own when the host froze were due to
// wake, nothing for a thread that had work or waited on something else) to
// the thaw; nothing when a sleep ran past the thaw.
[[nodiscard]] int64_t held_over_an_end(const HostStall& stall, const std::vector<std::optional<int64_t>>& dues_ns);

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

// A stretch of the steady clock (nanoseconds since its epoch) in which a
// thread stood ready with no core, and the share of that wait other programs
// are to blame for (others_share of the cores the thread may run on). The
// kernel adds a wait to a thread's figures when the thread gets its core: a
// sample that finds a wait of w more at t places it at [t - w, t].
struct Wait {
  int64_t from_ns = 0;
  int64_t to_ns = 0;
  double others_share = 1.0;
};

// One thread's waits, each as long as found and ending no later than it was
// found, moved earlier where they overlap: a thread waits once at a time, and
// the kernel adds a wait to its figures only when it gets its core, which a
// sampler that waited itself sees late, so that a wait found at t may have
// ended well before t.
[[nodiscard]] std::vector<Wait> one_after_another(std::vector<Wait> waits);

// How [from_ns, to_ns] was spent waiting: how long `stalls` of the whole host
// lasted, how long of the rest at least one of `waits` lasted, and how long of
// that other programs held the cores (at each moment, the largest share of the
// waits that last then). Waits one after the other add up (one thread waits
// on another's end); waits at once count once, and a wait within a stall
// counts as the stall alone.
struct WaitedTime {
  std::chrono::nanoseconds stalled{};
  std::chrono::nanoseconds any{};
  std::chrono::nanoseconds for_others{};
};
[[nodiscard]] WaitedTime time_waited(const std::vector<Wait>& waits, const std::vector<HostStall>& stalls,
                                     int64_t from_ns, int64_t to_ns);

// The parts of `waits` outside `stalls`: nothing waited for a core while
// the host stood still, and a stall is credited only as far as it held the
// threads up.
[[nodiscard]] std::vector<Wait> outside_stalls(const std::vector<Wait>& waits, const std::vector<HostStall>& stalls);

// What a span took; how long of it, outside the host's stalls, the threads
// stood ready with no core (at most the whole span) and how long of that wait
// other programs held the cores; how long the host stood still holding them;
// and how long the threads ran (without what the hypervisor stole meanwhile,
// which the kernel may count as running). A stop earns `waited` and `stalled`, each
// moment once. The span's ends on the steady clock (ns) name its stalls.
struct ThreadFigures {
  std::chrono::milliseconds took{};
  std::chrono::milliseconds ready{};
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
  explicit ThreadTimer(pid_t tid, pid_t pid = getpid()) : ThreadTimer(std::vector<pid_t>{tid}, pid) {}
  // The threads `tids` of process `pid`, or of this process when `pid` is
  // another (a test thread that waits on another process); for a stop, every
  // thread whose end or notice the stop waits for.
  explicit ThreadTimer(std::vector<pid_t> tids, pid_t pid = getpid());
  explicit ThreadTimer(std::initializer_list<pid_t> tids, pid_t pid = getpid())
      : ThreadTimer(std::vector<pid_t>(tids), pid) {}
  ~ThreadTimer();
  ThreadTimer(const ThreadTimer&) = delete;
  ThreadTimer& operator=(const ThreadTimer&) = delete;

  // The span starts now (for a stop: it is raised now); from any thread,
  // once. Samples the threads and the cores every 2 ms from here on: a
  // thread's last figures go with it when it ends.
  void start();
  // The span's end as the test sees it now (for a stop: the thread's end has
  // been seen); after start(), once. The calling thread, when it is one of
  // them, is the one that raised the stop and saw the end.
  [[nodiscard]] ThreadFigures end();
  // When, within the span, the threads stood ready with no core while other
  // programs held the cores (after end()): each wait shortened to the share
  // of the cores the others held about it, waits at once merged, none within
  // a host stall. A starved host keeps a thread from running as a stall
  // does: a thread that wakes to make the next block of a stream makes it
  // that late, however little it has to do.
  [[nodiscard]] std::vector<HostStall> starved() const;
  // The figures between two moments of the steady clock within the span
  // (after end()), from the samples nearest inside them.
  [[nodiscard]] ThreadFigures between(std::chrono::steady_clock::time_point from,
                                      std::chrono::steady_clock::time_point to) const;

 private:
  // The running figures at one moment: the threads' time on a core and the
  // figures of each thread's cores.
  struct Sample {
    std::chrono::steady_clock::time_point at;
    uint64_t on_cpu_ns = 0;
    std::vector<CoreTimes> cores;
    // For each thread: whether it had not ended, and whether it was asleep
    // (neither running nor ready to run).
    std::vector<bool> going;
    std::vector<bool> asleep;
    // For each thread asleep on a timer of its own: when it was due to wake,
    // and whether another thread may wake it before (a wait on a condition).
    std::vector<std::optional<int64_t>> due_ns;
    std::vector<bool> may_end_early;
    // For each thread: its time on a core, and ready to run with none (the
    // waits found so far, the last of an ended thread's too, and the one it
    // has stood ready and still in since a sample), since the span began, in
    // ns.
    std::vector<uint64_t> ran_ns;
    std::vector<uint64_t> queued_ns;
  };
  // A wait of the thread `thread` (its index in tids_): for a core, or for
  // the hypervisor while it ran (the steal of its cores).
  struct ThreadWait {
    size_t thread = 0;
    int64_t from_ns = 0;
    int64_t to_ns = 0;
    bool stolen = false;
    // The wait the thread ended at the close of.
    bool ended = false;
  };
  // Samples every thread and the cores at `at`.
  void record(std::chrono::steady_clock::time_point at);
  // When the waits of the thread that sees the end (the one that calls
  // end(), when it is one of them) found there hold nothing up: it holds the
  // stop up while it raises it, until it is first found asleep, and while it
  // notices the others' end, from the last sample that found one of them
  // going; its waits between, at every poll for an end that has not come,
  // delay nothing. Nothing when there is no such thread.
  struct Moments {
    int64_t from_ns = 0;
    int64_t to_ns = 0;
  };
  [[nodiscard]] std::optional<Moments> observer_idle() const;
  // How long of `stall` held up the threads: a thread that had work to do
  // when the host froze was held up for its ran_share() just before the
  // freeze or just after the thaw, whichever is larger (a thread that naps
  // between looks at the clock has little to do, however long it waits for
  // a core at each wake), of the stall from when its sleep fell due; the
  // stall from when every thread could run again when a thread, or the
  // span, ended in it or within a moment of its end (its end came due in
  // the stall; held_over_an_end()). The thread that polls for the end holds
  // nothing up while it polls.
  [[nodiscard]] int64_t held_ns(const HostStall& stall) const;
  // When the thread `thread`, asleep on a timer of its own at the sample
  // `before` (or at the latest sample before it that found it asleep, when
  // it has not run since), was due to wake; nothing when it was not, or when its wait
  // could end early (on a condition) and a sample after the thaw at
  // `thaw_ns`, before that due, found it gone or in another wait: another
  // thread ended it, when it could run.
  [[nodiscard]] std::optional<int64_t> due_of(size_t thread, std::vector<Sample>::const_iterator before,
                                              int64_t thaw_ns) const;
  // How busy the thread `thread` was about a freeze between the samples
  // `before` and `after` (the first after it, or the end): the larger of its
  // ran_share() just before the freeze and just after the thaw, and of the
  // share of 10 ms it ran in the stretch awake the freeze cut, before it or
  // after it (within 50 ms of it).
  [[nodiscard]] double busy_about_a_freeze(size_t thread, std::vector<Sample>::const_iterator before,
                                           std::vector<Sample>::const_iterator after) const;
  // The share of the time in [from_ns, to_ns] (widened to the samples
  // around it) that the thread `thread` had a core, or was not kept waiting
  // for one, that it ran: next to all of it for a thread at work, however
  // long it waited; a few per cent for one that naps between looks at the
  // clock. Nothing when no sample lies inside.
  [[nodiscard]] double ran_share(size_t thread, int64_t from_ns, int64_t to_ns) const;
  // How far a wait for a core of the thread `thread` in [from_ns, to_ns]
  // delayed its end: its ran_share() just before the wait or from the wait
  // on, whichever is larger (a thread that has just woken to work has slept
  // before it, one that is about to sleep after it; a thread that naps in a
  // loop does both).
  [[nodiscard]] double worked_share(size_t thread, int64_t from_ns, int64_t to_ns) const;
  // Whether a wait held the stop up: not one of the thread that polls for
  // the end while it polls (`idle`, from observer_idle()).
  [[nodiscard]] bool held_the_stop(const ThreadWait& wait, const std::optional<Moments>& idle) const;
  // The threads' waits for a core (and for the hypervisor), each with the
  // share of it that held them up for other programs, the thread that
  // polls for the end left out while it polls; the cores' figures between
  // the samples `first` and `last`.
  [[nodiscard]] std::vector<Wait> credited_waits(const Sample& first, const Sample& last) const;
  // The figures from `from` to `to`: the threads' waits and the host's
  // stalls that held them within them, and the threads' time on a core and
  // the cores' figures between the samples `first` and `last`, the nearest
  // inside them.
  [[nodiscard]] ThreadFigures figures(const Sample& first, const Sample& last,
                                      std::chrono::steady_clock::time_point from,
                                      std::chrono::steady_clock::time_point to) const;

  pid_t pid_;
  std::vector<pid_t> tids_;
  // A thread of another process is looked up there; one not found there (a
  // thread of this process that waits on it) here.
  std::vector<pid_t> owners_;
  std::vector<CoreShare> cores_;
  std::chrono::steady_clock::time_point started_at_;
  std::mutex mutex_;
  std::vector<ThreadSpan> spans_;
  // For each thread: whether it ran or could run between the last two
  // samples.
  std::vector<bool> active_;
  // For each thread: since when samples have found it ready to run and still
  // (neither its time on a core nor its wait grew).
  std::vector<std::optional<int64_t>> ready_since_ns_;
  // For each thread: the sleeps on timers of its own it was found in.
  std::vector<SleepDue> sleeps_;
  // For each thread: the waits for a core found since the span began, in ns.
  std::vector<uint64_t> queued_ns_;
  std::vector<Sample> samples_;
  std::vector<ThreadWait> waits_;
  // The index of the thread that called end(), when it is one of them.
  std::optional<size_t> observer_;
  // When end() was called, on the steady clock (ns).
  std::optional<int64_t> ended_ns_;
  std::atomic<bool> done_{false};
  // The sampler's and the stall witness's time on a core: the judge's, not
  // the processes'.
  std::atomic<uint64_t> judge_ns_{0};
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

// "<took> ms (<ready> ms of it ready with no core outside host stalls,
// <waited> ms of that while other programs held the cores; <stalled> ms with
// the host stood still holding them; <on_cpu> ms on a core)".
[[nodiscard]] std::string figures_text(const ThreadFigures& stop);

// The stop's failure text: its figures against both bounds, with the host's
// stalls and load.
[[nodiscard]] std::string stop_text(const ThreadFigures& stop, std::chrono::milliseconds bound,
                                    std::chrono::milliseconds cpu_bound);

// The stop took less than `bound` plus its threads' wait for the cores other
// programs held plus the host's stalls that held them, and those threads ran less than
// `cpu_bound` of it.
inline testing::AssertionResult stopped_within(const ThreadFigures& stop, std::chrono::milliseconds bound,
                                               std::chrono::milliseconds cpu_bound) {
  if (stop.took < bound + stop.waited + stop.stalled && stop.on_cpu < cpu_bound) return testing::AssertionSuccess();
  return testing::AssertionFailure() << stop_text(stop, bound, cpu_bound);
}

}  // namespace duv_test
