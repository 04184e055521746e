// The stop judge against stops whose kind is known, on a host the test makes
// busy with programs of its own or with spinning threads of this process: a
// prompt stop passes however starved by other programs its threads, the one
// that ends and a second it waits on; a stop blocked for seconds and one that
// spins for seconds fail whether the host is busy or not, all on one core or
// spread over many, and one blocked just past its bound, or napping a
// millisecond at a time until just past it, fails while the thread that
// polls for its end waits for a core at every poll (and under host stalls
// that landed inside it, which delayed nothing); and a stop
// slowed by this process's own spinning threads earns nothing from them. The
// span of one thread ends at the thread's end: figures read under its id
// afterwards (another thread's) never count; the waits of several threads add
// up but never past the clock, and a stall of the whole host counts once, not
// again where a thread's wait holds it; and a span between two moments holds
// what the thread did between them.
#include "support/thread_timer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/freezer_cgroup.h"
#include "support/spinners.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using duv_test::Load;
using duv_test::pin_to;
using duv_test::Spinners;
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

// Waits and host stalls of the span from 100 to 500 ms: each thread's wait
// counted once where they overlap, the part other programs are to blame for
// at the largest share of the waits that last at each moment, and a stall
// counted in full, its moments never again as a wait.
TEST(ThreadWaits, WaitsOneAfterTheOtherAddUpAndWaitsAtOnceOrWithinAStallCountOnce) {
  using duv_test::HostStall;
  using duv_test::Wait;
  struct Case {
    const char* name;
    std::vector<Wait> waits;         // in ms
    std::vector<HostStall> stalls;   // in ms
    int64_t stalled_ms;
    int64_t any_ms;
    int64_t for_others_ms;
  };
  const Case cases[] = {
      // The stopping thread waits for a core, then the one it joined does:
      // both waits delay the end.
      {"one after the other", {{150, 190, 1.0}, {300, 350, 1.0}}, {}, 0, 90, 90},
      {"three at once", {{150, 190, 1.0}, {160, 200, 1.0}, {170, 180, 1.0}}, {}, 0, 50, 50},
      {"one inside another's", {{150, 250, 1.0}, {170, 180, 1.0}}, {}, 0, 100, 100},
      {"past the span's edges", {{50, 120, 1.0}, {480, 600, 1.0}}, {}, 0, 40, 40},
      // A thread starved by this process's own threads beside one starved by
      // other programs.
      {"one after the other, one starved by its own process", {{150, 190, 0.0}, {300, 350, 1.0}}, {}, 0, 90, 50},
      {"at once, one starved by its own process", {{150, 190, 0.0}, {170, 210, 0.5}}, {}, 0, 60, 20},
      // A host frozen whole: nothing ran, so nothing waited.
      {"a stall alone", {}, {{200, 300}}, 300, 0, 0},
      // A core the hypervisor took while a thread stood queued for it: in the
      // thread's wait and in the stall, counted once.
      {"a wait within a stall", {{250, 350, 0.5}}, {{200, 300}}, 300, 0, 0},
      {"a wait across a stall's end", {{150, 250, 0.0}, {350, 450, 1.0}}, {{200, 200}}, 200, 100, 50},
      {"stalls at once", {}, {{150, 100}, {200, 100}}, 150, 0, 0},
      {"stalls past the span's edges", {}, {{50, 100}, {450, 100}, {520, 50}}, 100, 0, 0},
      {"none", {}, {}, 0, 0, 0},
  };
  const int64_t ms = 1000000;
  for (const Case& c : cases) {
    std::vector<Wait> waits;
    for (const Wait& w : c.waits) waits.push_back({w.from_ns * ms, w.to_ns * ms, w.others_share});
    std::vector<HostStall> stalls;
    for (const HostStall& h : c.stalls) stalls.push_back({h.start_ns * ms, h.length_ns * ms});
    const duv_test::WaitedTime waited = duv_test::time_waited(waits, stalls, 100 * ms, 500 * ms);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(waited.stalled).count(), c.stalled_ms) << c.name;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(waited.any).count(), c.any_ms) << c.name;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(waited.for_others).count(), c.for_others_ms)
        << c.name;
  }
}

// A stall credited only in part leaves no wait within it to be credited
// instead: a thread that ended in a freeze was last seen before it, and the
// wait it is given from then to its end found gone spans the stall (in ms).
TEST(ThreadWaits, NoWaitCountsWithinAStall) {
  using duv_test::HostStall;
  using duv_test::Wait;
  struct Case {
    const char* name;
    std::vector<Wait> waits;
    std::vector<HostStall> stalls;
    std::vector<Wait> outside;
  };
  const Case cases[] = {
      {"a wait across a stall, found at its end", {{90, 620, 1.0}}, {{100, 500}}, {{90, 100, 1.0}, {600, 620, 1.0}}},
      {"a wait within one", {{200, 300, 0.5}}, {{100, 500}}, {}},
      {"waits across two", {{50, 400, 1.0}}, {{100, 100}, {300, 50}}, {{50, 100, 1.0}, {200, 300, 1.0}, {350, 400, 1.0}}},
      {"a wait beside a stall", {{20, 80, 0.5}}, {{100, 500}}, {{20, 80, 0.5}}},
  };
  for (const Case& c : cases) {
    const std::vector<Wait> outside = duv_test::outside_stalls(c.waits, c.stalls);
    ASSERT_EQ(outside.size(), c.outside.size()) << c.name;
    for (size_t i = 0; i < outside.size(); ++i) {
      EXPECT_EQ(outside[i].from_ns, c.outside[i].from_ns) << c.name;
      EXPECT_EQ(outside[i].to_ns, c.outside[i].to_ns) << c.name;
      EXPECT_EQ(outside[i].others_share, c.outside[i].others_share) << c.name;
    }
  }
}

// A thread's waits as a sampler found them (in ms): each ends no later than
// it was found, and they never overlap, as the thread waits once at a time.
TEST(ThreadWaits, AThreadsWaitsFoundLateFallOneAfterAnother) {
  using duv_test::Wait;
  struct Case {
    const char* name;
    std::vector<Wait> found;
    std::vector<std::pair<int64_t, int64_t>> placed;  // latest first
  };
  const Case cases[] = {
      {"apart", {{100, 150, 1.0}, {200, 260, 1.0}}, {{200, 260}, {100, 150}}},
      // A sampler that waited itself found the first late, just before the
      // second.
      {"found late", {{260, 300, 1.0}, {250, 310, 1.0}}, {{250, 310}, {210, 250}}},
      {"overlapping", {{100, 200, 1.0}, {180, 220, 1.0}}, {{180, 220}, {80, 180}}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<Wait> placed = duv_test::one_after_another(c.found);
    ASSERT_EQ(placed.size(), c.placed.size()) << c.name;
    for (size_t i = 0; i < placed.size(); ++i) {
      EXPECT_EQ(placed[i].from_ns, c.placed[i].first) << c.name << " #" << i;
      EXPECT_EQ(placed[i].to_ns, c.placed[i].second) << c.name << " #" << i;
    }
  }
}

// Cores 1 and 3 of a host with four: user, nice, system, irq, softirq and
// steal are busy; idle and iowait are not; guest time is already in user.
// What the hypervisor took is counted per core.
TEST(CoreShare, CountsTheBusyAndStolenTimeOfTheCoresOfTheSetAlone) {
  const char* const stat =
      "cpu  400 40 40 4000 40 4 4 4 100 0\n"
      "cpu0 100 10 10 1000 10 1 1 1 25 0\n"
      "cpu1 100 10 10 1000 10 1 1 30 25 0\n"
      "cpu2 100 10 10 1000 10 1 1 1 25 0\n"
      "cpu3 100 10 10 1000 10 1 1 50 25 0\n"
      "intr 12345 0 0\n";
  cpu_set_t cores;
  CPU_ZERO(&cores);
  CPU_SET(1, &cores);
  CPU_SET(3, &cores);
  const std::optional<duv_test::CoreTimes> times = duv_test::core_times_of(stat, cores, 100);
  ASSERT_TRUE(times.has_value());
  EXPECT_EQ(times->busy_ns, (152u + 172u) * 10000000u);
  EXPECT_EQ(times->stolen_ns, 40u * 10000000u);
  CPU_SET(5, &cores);
  EXPECT_FALSE(duv_test::core_times_of(stat, cores, 100).has_value()) << "a core of the set has no line";
}

// A thread's wait is blamed on other programs in the share of its cores'
// busy time that the processes under test did not use.
TEST(CoreShare, BlamesAWaitOnOtherProgramsInTheShareOfTheCoresTheyHeld) {
  struct Case {
    const char* name;
    uint64_t busy_ms;
    uint64_t own_ms;
    int others_percent;
  };
  const Case cases[] = {
      {"other programs held the cores", 1000, 0, 100},
      {"other programs held most", 1000, 100, 90},
      {"this process's own threads held them", 1000, 1000, 0},
      // Its threads ran on other cores as well as these.
      {"this process used more than these cores", 1000, 1500, 0},
      {"the cores were never seen busy", 0, 0, 0},
  };
  for (const Case& c : cases) {
    const duv_test::CoreTimes from{5000000000u, 0, 7000000000u};
    const duv_test::CoreTimes to{from.busy_ns + c.busy_ms * 1000000, 0, from.own_ns + c.own_ms * 1000000};
    EXPECT_NEAR(duv_test::others_share(from, to) * 100, c.others_percent, 0.01) << c.name;
  }
}

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void spin_for_cpu_time(std::chrono::nanoseconds work) {
  const auto until = thread_cpu_time() + work;
  while (thread_cpu_time() < until) {
  }
}

// A thread that sleeps, then works on a core: a span of the sleep holds no
// work, a span of the work holds all of it.
TEST(ThreadTimer, ASpanBetweenTwoMomentsHoldsWhatTheThreadDidBetweenThem) {
  std::promise<pid_t> tid;
  std::promise<void> go;
  std::promise<void> spun;
  std::promise<void> leave;
  std::chrono::steady_clock::time_point woke;
  std::thread thread([&, go_future = go.get_future(), leave_future = leave.get_future()]() mutable {
    tid.set_value(duv_test::this_thread_id());
    go_future.wait();
    std::this_thread::sleep_for(300ms);
    woke = std::chrono::steady_clock::now();
    spin_for_cpu_time(300ms);
    // Still there at the span's end: the timer reads its last figures, where
    // a thread gone before a starved sampler's next look takes the stretch
    // since that look with it.
    spun.set_value();
    leave_future.wait();
  });
  duv_test::ThreadTimer timer(tid.get_future().get());
  timer.start();
  const auto started = std::chrono::steady_clock::now();
  go.set_value();
  spun.get_future().wait();
  const duv_test::ThreadFigures whole = timer.end();
  const auto ended = std::chrono::steady_clock::now();
  leave.set_value();
  thread.join();
  const duv_test::ThreadFigures asleep = timer.between(started, woke);
  const duv_test::ThreadFigures working = timer.between(woke, ended);
  EXPECT_LT(asleep.on_cpu, 50ms) << duv_test::figures_text(asleep);
  // The spin counts its time by the thread's own clock, which holds what the
  // hypervisor stole from its core; the timer leaves that out of the time on
  // a core and counts it as time the thread stood ready.
  EXPECT_GE(working.on_cpu + working.ready, 200ms) << duv_test::figures_text(working);
  EXPECT_GE(whole.on_cpu + whole.ready, 290ms) << duv_test::figures_text(whole);
  EXPECT_LE(working.waited, working.took);
}

// A prompt stop on its own thread; one whose thread joins a second that
// makes the prompt stop's moves; one that sleeps, for long or just past its
// bound; one that naps a millisecond at a time until just past its bound
// (it polls for something that comes late); one that waits on a condition
// nothing notifies until its time-out just past its bound, and one that
// waits on a condition with a long time-out that a second thread notifies
// in time; one that sleeps to a moment just past its bound; one that waits
// on a silent socket until its time-out just past its bound; one that sleeps
// to its next tick, then makes the prompt stop's moves with less work; one
// that spins.
enum class StopKind { Prompt, JoinsAThreadThatIsPrompt, Blocked, BlockedJustPastItsBound, PollsJustPastItsBound,
                      WaitsOnAConditionJustPastItsBound, WokenFromAConditionInTime,
                      NapsToAMomentJustPastItsBound, PollsASilentSocketJustPastItsBound, PromptAtItsNextTick,
                      Spinning };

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
constexpr auto kBlockedJustPast = kBound + 200ms;
constexpr auto kSpinsFor = 6s;
// A stop that waits for its next tick on a timer, then does twice what a
// thread runs awake to count as at work about a freeze (10 ms) and waits
// for a reply: within its bound.
constexpr auto kTick = 100ms;
constexpr auto kTickWork = 20ms;
constexpr auto kTickReplyWaits = 1200ms;

// The core this process may use that was busy the least over a moment: a
// row loads it with busy programs or threads of its own, and a row whose
// premise is that this process holds its core would not hold where other
// users' work (pinned there as well) held it instead.
int an_idle_core() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  const auto busy_ns = [](const std::string& proc_stat, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    const std::optional<duv_test::CoreTimes> times = duv_test::core_times_of(proc_stat, one, sysconf(_SC_CLK_TCK));
    return times ? times->busy_ns : 0;
  };
  const std::string before = duv_test::read_proc_text("/proc/stat");
  std::this_thread::sleep_for(300ms);
  const std::string after = duv_test::read_proc_text("/proc/stat");
  int idlest = -1;
  uint64_t least = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    const uint64_t busy = busy_ns(after, cpu) - std::min(busy_ns(after, cpu), busy_ns(before, cpu));
    if (idlest < 0 || busy < least) {
      idlest = cpu;
      least = busy;
    }
  }
  return idlest;
}

// Three threads spinning on one core keep two of them waiting for it at any
// time: the waits of the threads started since a snapshot hold that (and at
// most all three threads' time), and a snapshot taken after they started
// counts none of them.
TEST(RunQueueWait, CountsTheThreadsStartedSinceASnapshotAndNoOthers) {
  const std::vector<pid_t> before = duv_test::thread_ids();
  const auto started = std::chrono::steady_clock::now();
  const Spinners spinning(Load::OwnThreads, 3, an_idle_core());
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
// negative), timed from the moment it is raised to its thread's end as this
// thread sees it, joining it or, when `polled`, polling for its end every
// millisecond on `cpu`, as a test that waits for a flag does. A stop that
// joins a second thread runs on any core, the second on `cpu`; the judge is
// told of every thread the stop waits on.
duv_test::ThreadFigures time_stop(StopKind kind, int cpu, bool polled, const std::function<void()>& when_raised = {}) {
  const auto prompt = [] {
    spin_for_cpu_time(kPromptWork);
    std::this_thread::sleep_for(kPromptWaits);
  };
  std::promise<pid_t> tid;
  std::promise<pid_t> joined_tid;
  std::promise<void> raised;
  std::atomic<bool> ended{false};
  std::thread stopping([&, raised_future = raised.get_future()]() mutable {
    std::promise<void> joined_raised;
    std::thread joined;
    std::mutex mutex;
    std::condition_variable condition;
    bool notified = false;
    if (kind == StopKind::JoinsAThreadThatIsPrompt || kind == StopKind::WokenFromAConditionInTime) {
      joined = std::thread([&, go = joined_raised.get_future()]() mutable {
        pin_to(cpu);
        joined_tid.set_value(duv_test::this_thread_id());
        go.wait();
        if (kind == StopKind::JoinsAThreadThatIsPrompt) {
          prompt();
        } else {
          // What the stop waits for comes in time.
          std::this_thread::sleep_for(kPromptWaits);
        }
        const std::lock_guard lock(mutex);
        notified = true;
        condition.notify_all();
      });
    } else {
      pin_to(cpu);
      joined_tid.set_value(0);
    }
    tid.set_value(duv_test::this_thread_id());
    raised_future.wait();
    if (kind == StopKind::Prompt) {
      prompt();
    } else if (kind == StopKind::JoinsAThreadThatIsPrompt) {
      joined_raised.set_value();
      joined.join();
    } else if (kind == StopKind::Blocked) {
      std::this_thread::sleep_for(kBlockedFor);
    } else if (kind == StopKind::BlockedJustPastItsBound) {
      std::this_thread::sleep_for(kBlockedJustPast);
    } else if (kind == StopKind::PollsJustPastItsBound) {
      const auto until = std::chrono::steady_clock::now() + kBlockedJustPast;
      while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    } else if (kind == StopKind::WaitsOnAConditionJustPastItsBound) {
      // Nothing notifies it: it ends when its wait times out.
      std::unique_lock lock(mutex);
      (void)condition.wait_for(lock, kBlockedJustPast, [] { return false; });
    } else if (kind == StopKind::WokenFromAConditionInTime) {
      joined_raised.set_value();
      {
        std::unique_lock lock(mutex);
        (void)condition.wait_for(lock, kBlockedFor, [&] { return notified; });
      }
      joined.join();
    } else if (kind == StopKind::PollsASilentSocketJustPastItsBound) {
      int ends[2] = {-1, -1};
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0) {
        pollfd silent{ends[0], POLLIN, 0};
        (void)poll(&silent, 1, static_cast<int>(std::chrono::milliseconds(kBlockedJustPast).count()));
        close(ends[0]);
        close(ends[1]);
      }
    } else if (kind == StopKind::PromptAtItsNextTick) {
      std::this_thread::sleep_for(kTick);
      spin_for_cpu_time(kTickWork);
      std::this_thread::sleep_for(kTickReplyWaits);
    } else if (kind == StopKind::NapsToAMomentJustPastItsBound) {
      timespec until{};
      clock_gettime(CLOCK_MONOTONIC, &until);
      const int64_t due_ns = until.tv_nsec + std::chrono::nanoseconds(kBlockedJustPast).count();
      until.tv_sec += static_cast<time_t>(due_ns / 1'000'000'000);
      until.tv_nsec = static_cast<long>(due_ns % 1'000'000'000);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
      }
    } else {
      const auto until = std::chrono::steady_clock::now() + kSpinsFor;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    ended.store(true);
  });
  // This thread raises the stop and sees its end.
  std::vector<pid_t> threads{tid.get_future().get(), duv_test::this_thread_id()};
  const pid_t second = joined_tid.get_future().get();
  if (second != 0) threads.push_back(second);
  cpu_set_t own_cores;
  sched_getaffinity(0, sizeof own_cores, &own_cores);
  if (polled) pin_to(cpu);
  std::optional<duv_test::ThreadFigures> figures;
  {
    duv_test::ThreadTimer timer(threads);
    timer.start();
    raised.set_value();
    if (when_raised) when_raised();
    while (polled && !ended.load()) std::this_thread::sleep_for(1ms);
    stopping.join();
    figures = timer.end();
  }
  pthread_setaffinity_np(pthread_self(), sizeof own_cores, &own_cores);
  return *figures;
}

// When a thread at work stood with no core while other programs held it:
// the waits the stop judge counts for others, laid on the clock, never
// longer than the span; a third of the time and more when three busy
// programs share its core (each gets a quarter). Alone or beside spinning
// threads of its own it is starved only as far as the host's other programs
// (a shared host's) kept it waiting.
TEST(ThreadTimer, TheStarvedSpansAreTheWaitsOtherProgramsCaused) {
  struct Row {
    const char* name;
    Load load;
    bool starved;
  };
  const Row rows[] = {
      {"alone", Load::None, false},
      {"its core shared with 3 busy programs", Load::OtherPrograms, true},
      {"its core shared with 3 spinning threads of its own", Load::OwnThreads, false},
  };
  for (const Row& row : rows) {
    const int cpu = an_idle_core();
    const Spinners spinners(row.load, 3, cpu);
    std::promise<pid_t> tid;
    std::promise<void> go;
    std::thread worker([&, go_future = go.get_future()]() mutable {
      pin_to(cpu);
      tid.set_value(duv_test::this_thread_id());
      go_future.wait();
      spin_for_cpu_time(100ms);
    });
    duv_test::ThreadTimer timer(tid.get_future().get());
    timer.start();
    go.set_value();
    worker.join();
    const duv_test::ThreadFigures took = timer.end();
    const int64_t starved_ms = duv_test::stalled_ns_of(timer.starved(), took.from_ns, took.to_ns) / 1'000'000;
    std::cout << "[ measured ] " << row.name << ": starved " << starved_ms << " ms; " << duv_test::figures_text(took)
              << "\n";
    EXPECT_LE(starved_ms, took.took.count()) << row.name;
    EXPECT_NEAR(starved_ms, took.waited.count(), 20 + took.took.count() / 10) << row.name;
    if (row.starved) {
      EXPECT_GE(starved_ms, took.took.count() / 3) << row.name << ": " << duv_test::figures_text(took);
    }
  }
}

struct JudgedStop {
  const char* name;
  StopKind kind;
  Load load;
  int spinners;
  bool one_core;
  bool passes;
  // This thread polls for the stop's end on the stop's core instead of joining it.
  bool polled = false;
};

TEST(ThreadTimerConcurrency, JudgesPromptSlowAndSpinningStopsRightHoweverBusyTheirCore) {
  const JudgedStop cases[] = {
      {"prompt, alone", StopKind::Prompt, Load::None, 0, false, true},
      {"prompt, one core, alone", StopKind::Prompt, Load::None, 0, true, true},
      {"prompt, 3 busy programs", StopKind::Prompt, Load::OtherPrograms, 3, false, true},
      // Starved to an eighth of its core or less: past the bound, and still prompt.
      {"prompt, one core, 7 busy programs", StopKind::Prompt, Load::OtherPrograms, 7, true, true},
      {"prompt, one core, 3 busy programs", StopKind::Prompt, Load::OtherPrograms, 3, true, true},
      // The stopping thread gets its core; the thread it joins is starved.
      {"joins a prompt thread, its core shared with 7 busy programs", StopKind::JoinsAThreadThatIsPrompt,
       Load::OtherPrograms, 7, true, true},
      {"prompt, its end polled for, one core, 7 busy programs", StopKind::Prompt, Load::OtherPrograms, 7, true, true,
       true},
      // Starvation by threads of this process: its own load, no busy host,
      // so the stop is past its bound (by more than a host stall that lands
      // on its end may earn it).
      {"prompt, one core, 31 spinning threads of its own", StopKind::Prompt, Load::OwnThreads, 31, true, false},
      {"blocked, alone", StopKind::Blocked, Load::None, 0, false, false},
      {"blocked, one core, alone", StopKind::Blocked, Load::None, 0, true, false},
      {"blocked, 3 busy programs", StopKind::Blocked, Load::OtherPrograms, 3, false, false},
      {"blocked, one core, 3 busy programs", StopKind::Blocked, Load::OtherPrograms, 3, true, false},
      // The thread that polls for its end waits for its core at every poll
      // (about a fifth of the time): those waits hold up nothing until the
      // stop has ended.
      {"blocked just past its bound, its end polled for, one core, 7 busy programs", StopKind::BlockedJustPastItsBound,
       Load::OtherPrograms, 7, true, false, true},
      // It waits for its core at every nap, as the thread that polls for its
      // end does: waits that delay nothing, as its end comes by the clock.
      {"polls just past its bound, its end polled for, one core, 7 busy programs", StopKind::PollsJustPastItsBound,
       Load::OtherPrograms, 7, true, false, true},
      {"spinning, alone", StopKind::Spinning, Load::None, 0, false, false},
      {"spinning, one core, alone", StopKind::Spinning, Load::None, 0, true, false},
      {"spinning, 3 busy programs", StopKind::Spinning, Load::OtherPrograms, 3, false, false},
      {"spinning, one core, 3 busy programs", StopKind::Spinning, Load::OtherPrograms, 3, true, false},
      // A spin that gets under its CPU bound (6 s of a 48th of a core) while
      // this process's own threads hold the core.
      {"spinning, one core, 47 spinning threads of its own", StopKind::Spinning, Load::OwnThreads, 47, true, false},
  };
  for (const JudgedStop& c : cases) {
    const int cpu = c.one_core ? an_idle_core() : -1;
    const Spinners spinners(c.load, c.spinners, cpu);
    const duv_test::ThreadFigures stop = time_stop(c.kind, cpu, c.polled);
    const bool passed = duv_test::stopped_within(stop, kBound, kCpuBound);
    EXPECT_EQ(passed, c.passes) << c.name << ": " << duv_test::stop_text(stop, kBound, kCpuBound);
    std::cout << "[ measured ] " << c.name << ": " << duv_test::stop_text(stop, kBound, kCpuBound) << "\n";
  }
}

// A stall over the end of a stop, replayed from the timeline of a run under
// host stalls: the stop's thread asleep on its own timer, due to wake 1.7 s
// (the fault: past the 1.5 s bound) or 1.2 s (sound) after the stop was
// raised, the test thread polling for its end every 10 ms, and the host
// frozen from 1.0 s to 2.1 s; the end is seen 5 ms after the thaw. The stall
// delayed the end only from when both could run again: the sleeping fault
// stays past its bound (it passed when the whole stall was credited), the
// sound stop is within it.
TEST(ThreadTimer, AStallOverTheEndOfASleepIsCreditedOnlyFromWhenTheSleepFellDue) {
  struct Row {
    const char* name;
    std::vector<std::optional<int64_t>> dues_ms;
    std::chrono::milliseconds took;
    int64_t held_ms;
    bool passes;
  };
  const Row rows[] = {
      {"fault: asleep until just past its bound", {1700, 1004}, 2105ms, 400, false},
      {"asleep until within its bound", {1200, 1004}, 2105ms, 900, true},
      {"at work when the host froze", {std::nullopt, 1004}, 2105ms, 1096, true},
      {"no thread asleep on a timer", {std::nullopt, std::nullopt}, 2105ms, 1100, true},
      // Its sleep ran on past the thaw: the stall delayed nothing.
      {"fault: asleep until after the thaw", {2300, 1004}, 2305ms, 0, false},
  };
  const duv_test::HostStall stall{1'000'000'000, 1'100'000'000};
  for (const Row& row : rows) {
    std::vector<std::optional<int64_t>> dues_ns;
    for (const std::optional<int64_t>& due : row.dues_ms) dues_ns.push_back(due ? std::optional(*due * 1'000'000) : due);
    const int64_t held_ns = duv_test::held_over_an_end(stall, dues_ns);
    EXPECT_EQ(held_ns, row.held_ms * 1'000'000) << row.name;
    duv_test::ThreadFigures stop;
    stop.took = row.took;
    stop.stalled = std::chrono::milliseconds(held_ns / 1'000'000);
    EXPECT_EQ(static_cast<bool>(duv_test::stopped_within(stop, kBound, kCpuBound)), row.passes) << row.name;
  }
}

// Freezes this whole process once, as a host that stands still does: from
// `after` a go for `lasting`. A child forked before this process moved into a
// freezer group of its own freezes and thaws that group, and the process goes
// back to the group it came from (a run under with_host_stalls has one) when
// done. A go that never comes freezes nothing. The child, in a session of
// its own, outlives a signal to the test's process group and an end of the
// test while frozen: it thaws the group all the same, and removes it once
// the test has left it. It leaves the group it came from too, so that what
// freezes that group (with_host_stalls) holds up no thaw of its own.
class FreezeOfThisProcess {
 public:
  FreezeOfThisProcess(std::chrono::milliseconds after, std::chrono::milliseconds lasting)
      : group_(std::string(duv_test::kFreezerRoot) + "/duv_thread_timer_" + std::to_string(getpid())),
        home_(duv_test::own_freezer_group()) {
    if (mkdir(group_.c_str(), 0755) != 0 || pipe2(go_, O_CLOEXEC) != 0) return;
    const std::string state = group_ + "/freezer.state";
    child_ = fork();
    if (child_ == 0) {
      // Only calls a forked child of a threaded process may make.
      setsid();
      write_raw(kRootProcs, "0");
      close(go_[1]);
      char byte = 0;
      if (read(go_[0], &byte, 1) == 1) {
        nap(after);
        write_raw(state.c_str(), "FROZEN");
        nap(lasting);
        write_raw(state.c_str(), "THAWED");
      }
      // The test closes its end when it has left the group, or ends.
      while (read(go_[0], &byte, 1) > 0) {
      }
      for (int tries = 0; tries < kRemoveTries && rmdir(group_.c_str()) != 0 && errno == EBUSY; ++tries) nap(100ms);
      _exit(0);
    }
    close(go_[0]);
    go_[0] = -1;
    moved_ = child_ > 0 && duv_test::write_cgroup_file(group_ + "/cgroup.procs", std::to_string(getpid()));
  }
  ~FreezeOfThisProcess() {
    if (moved_) {
      (void)duv_test::write_cgroup_file(std::string(duv_test::kFreezerRoot) + home_ + "/cgroup.procs",
                                        std::to_string(getpid()));
    }
    if (go_[1] >= 0) close(go_[1]);
    if (child_ > 0) waitpid(child_, nullptr, 0);
    rmdir(group_.c_str());
  }
  FreezeOfThisProcess(const FreezeOfThisProcess&) = delete;
  FreezeOfThisProcess& operator=(const FreezeOfThisProcess&) = delete;

  [[nodiscard]] bool ready() const { return moved_; }
  void go() const { (void)!write(go_[1], "g", 1); }

 private:
  // The group no freeze is made of; "0" moves the process that writes it.
  static constexpr const char* kRootProcs = "/sys/fs/cgroup/freezer/cgroup.procs";
  // A test ended frozen leaves the group as soon as it is thawed: 10 s.
  static constexpr int kRemoveTries = 100;
  static void nap(std::chrono::milliseconds length) {
    timespec left{static_cast<time_t>(length.count() / 1000), static_cast<long>(length.count() % 1000) * 1'000'000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  static void write_raw(const char* path, const char* text) {
    const int file = open(path, O_WRONLY);
    if (file < 0) return;
    (void)!write(file, text, strlen(text));
    close(file);
  }

  std::string group_;
  std::string home_;
  int go_[2] = {-1, -1};
  pid_t child_ = -1;
  bool moved_ = false;
};

// A test that freezes itself and is ended while frozen by a signal to its
// process group (an interrupt at the terminal, a runner's time-out): the
// freeze still ends, the test with it, and no freezer group is left behind.
TEST(ThreadTimer, AFreezeOfThisProcessEndsAndLeavesNothingBehindWhenTheTestIsKilledFrozen) {
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    setpgid(0, 0);
    const FreezeOfThisProcess freeze(0ms, 1000ms);
    freeze.go();
    pause();
    _exit(0);
  }
  const std::string group = std::string(duv_test::kFreezerRoot) + "/duv_thread_timer_" + std::to_string(test);
  const auto state = [&] {
    std::ifstream file(group + "/freezer.state");
    std::string text;
    file >> text;
    return text;
  };
  EXPECT_TRUE(duv_test::wait_until([&] { return state() == "FROZEN"; }, 5s)) << "the cgroup v1 freezer is needed";
  kill(-test, SIGKILL);
  const bool ended = duv_test::wait_until([&] { return waitpid(test, nullptr, WNOHANG) == test; }, 5s);
  EXPECT_TRUE(ended) << "the test stayed frozen";
  EXPECT_TRUE(duv_test::wait_until([&] { return access(group.c_str(), F_OK) != 0; }, 5s)) << group << " left behind";
  if (!ended) {
    (void)duv_test::write_cgroup_file(group + "/freezer.state", "THAWED");
    waitpid(test, nullptr, 0);
  }
  rmdir(group.c_str());
}

// Run where something else freezes the group the test came from (as
// with_host_stalls does) over the chosen freeze: the freeze lasts as long
// as chosen, not until that other freeze ends.
TEST(ThreadTimer, AFreezeOfThisProcessLastsAsChosenWhateverFreezesTheGroupTheTestCameFrom) {
  const std::string outer =
      std::string(duv_test::kFreezerRoot) + "/duv_thread_timer_outer_" + std::to_string(getpid());
  const std::string home = duv_test::own_freezer_group();
  ASSERT_EQ(mkdir(outer.c_str(), 0755), 0) << "the cgroup v1 freezer is needed";
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  // Freezes the outer group from 100 ms after the go for a second.
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    char byte = 0;
    if (read(go[0], &byte, 1) == 1) {
      const timespec before{0, 100'000'000};
      const timespec lasting{1, 0};
      nanosleep(&before, nullptr);
      const int state = open((outer + "/freezer.state").c_str(), O_WRONLY);
      (void)!::write(state, "FROZEN", 6);
      nanosleep(&lasting, nullptr);
      (void)!::write(state, "THAWED", 6);
    }
    _exit(0);
  }
  close(go[0]);
  EXPECT_TRUE(duv_test::write_cgroup_file(outer + "/cgroup.procs", std::to_string(getpid())));
  std::chrono::steady_clock::duration took{};
  {
    const FreezeOfThisProcess freeze(0ms, 300ms);
    ASSERT_TRUE(freeze.ready());
    const auto started = std::chrono::steady_clock::now();
    (void)!::write(go[1], "g", 1);
    freeze.go();
    std::this_thread::sleep_for(50ms);
    took = std::chrono::steady_clock::now() - started;
  }
  close(go[1]);
  waitpid(other, nullptr, 0);
  EXPECT_TRUE(duv_test::write_cgroup_file(std::string(duv_test::kFreezerRoot) + home + "/cgroup.procs",
                                          std::to_string(getpid())));
  rmdir(outer.c_str());
  EXPECT_LT(took, 700ms) << "frozen for " << took / 1ms << " ms, chosen 300 ms";
}

// The stalls of the suite below, each at a moment chosen: the host frozen
// for 1.2 s from a moment after the stop is raised. A prompt stop frozen
// early in its work, just after the stop woke its thread, or while it waits
// on a timer for the tick it works at, is held up by the whole freeze; a stop that sleeps or waits on a silent socket until just
// past its bound, frozen over its end, only from its time-out on; one
// blocked or napping just past its bound and frozen inside, not at all.
TEST(ThreadTimer, AFreezeAtAChosenMomentIsCreditedForTheDelayItCaused) {
  struct Row {
    const char* name;
    StopKind kind;
    std::chrono::milliseconds frozen_after;
    bool passes;
  };
  const Row rows[] = {
      {"prompt, frozen 5 ms into its work", StopKind::Prompt, 5ms, true},
      {"prompt, frozen 20 ms into its work", StopKind::Prompt, 20ms, true},
      {"prompt, frozen over its end", StopKind::Prompt, 1200ms, true},
      // Its tick fell due in the freeze and its work came after the thaw,
      // the reply it waits for that much later.
      {"prompt at its next tick, frozen while it waits for the tick", StopKind::PromptAtItsNextTick, 50ms, true},
      {"fault: blocked just past its bound, frozen inside", StopKind::BlockedJustPastItsBound, 300ms, false},
      {"fault: naps a millisecond at a time until just past its bound, frozen inside", StopKind::PollsJustPastItsBound,
       300ms, false},
      {"fault: blocked just past its bound, frozen over its end", StopKind::BlockedJustPastItsBound, 1400ms, false},
      {"fault: waits on a silent socket until just past its bound, frozen over its end",
       StopKind::PollsASilentSocketJustPastItsBound, 1400ms, false},
  };
  for (const Row& row : rows) {
    const FreezeOfThisProcess freeze(row.frozen_after, 1200ms);
    ASSERT_TRUE(freeze.ready()) << "the cgroup v1 freezer is needed";
    const duv_test::ThreadFigures stop = time_stop(row.kind, -1, true, [&] { freeze.go(); });
    const bool passed = duv_test::stopped_within(stop, kBound, kCpuBound);
    EXPECT_EQ(passed, row.passes) << row.name << ": " << duv_test::stop_text(stop, kBound, kCpuBound);
    std::cout << "[ measured ] " << row.name << ": " << (passed ? "passed" : "failed") << "; "
              << duv_test::stop_text(stop, kBound, kCpuBound) << "\n";
  }
}

// The judge's excuse for host stalls against the faults it must still catch,
// beside the sound stops, each polled for as a test polls for a worker's end.
// A CTest of its own runs this suite under tests/tools/with_host_stalls
// (freezes of up to 1.2 s about every second): a stop blocked just past its
// bound and one that naps just past it fail with a stall inside them, which
// delayed nothing, as they end by the clock, and the ones that sleep, sleep
// to a moment, wait on a condition nothing notifies or on a silent socket
// just past their bound
// fail with a stall over their end, which delayed them only past the moment
// their time-out fell due; the prompt stop passes under the same stalls,
// inside it or over its end, as does one woken early from a wait on a
// condition with a time-out far past its bound. On a host that stalls while
// this runs, a row is timed again until a stall lands where it asks (inside
// it and none over its end, or over its end: it began before the end and
// thawed less than 100 ms before it), at most 12 times; a stall the witness saw before (in another
// test of the program, beside its busy threads) asks for no more. Run
// without stalls, the rows hold all the same.
TEST(ThreadTimerUnderHostStalls, AStallThatDelayedNothingExcusesNoStopPastItsBound) {
  enum class Stall { Inside, OverItsEnd };
  struct Row {
    const char* name;
    StopKind kind;
    Stall stall;
    bool passes;
  };
  const Row rows[] = {
      {"prompt, a stall inside", StopKind::Prompt, Stall::Inside, true},
      {"prompt, a stall over its end", StopKind::Prompt, Stall::OverItsEnd, true},
      {"fault: blocked just past its bound, a stall inside", StopKind::BlockedJustPastItsBound, Stall::Inside, false},
      {"fault: blocked just past its bound, a stall over its end", StopKind::BlockedJustPastItsBound,
       Stall::OverItsEnd, false},
      {"fault: naps a millisecond at a time until just past its bound, a stall inside",
       StopKind::PollsJustPastItsBound, Stall::Inside, false},
      {"woken in time from a wait on a condition with a long time-out, a stall over its end",
       StopKind::WokenFromAConditionInTime, Stall::OverItsEnd, true},
      {"fault: waits on a condition until just past its bound, a stall over its end",
       StopKind::WaitsOnAConditionJustPastItsBound, Stall::OverItsEnd, false},
      {"fault: naps to a moment just past its bound, a stall over its end", StopKind::NapsToAMomentJustPastItsBound,
       Stall::OverItsEnd, false},
      {"fault: waits on a silent socket until just past its bound, a stall over its end",
       StopKind::PollsASilentSocketJustPastItsBound, Stall::OverItsEnd, false},
  };
  const int64_t began_ns = duv_test::host_stall_clock_ns();
  for (const Row& row : rows) {
    duv_test::ThreadFigures stop;
    bool stalled_inside = false;
    bool end_stalled = false;
    const auto host_stalls = [&] {
      return !duv_test::host_stalls_between(began_ns, duv_test::host_stall_clock_ns()).empty();
    };
    // A row with a stall inside asks for none over its end as well: a stall
    // over the end of a stop that naps until just past its bound is credited
    // from the due of the nap it froze, as no sample tells which nap was to
    // be the last.
    const auto landed = [&] { return row.stall == Stall::Inside ? stalled_inside && !end_stalled : end_stalled; };
    for (int attempt = 0; attempt < (host_stalls() ? 12 : 1) && (attempt == 0 || !landed()); ++attempt) {
      stop = time_stop(row.kind, -1, true);
      stalled_inside = false;
      end_stalled = false;
      for (const duv_test::HostStall& s : duv_test::host_stalls_between(stop.from_ns, stop.to_ns)) {
        const bool at_end = s.start_ns + s.length_ns + 100'000'000 >= stop.to_ns;
        stalled_inside = stalled_inside || (s.start_ns > stop.from_ns && !at_end);
        end_stalled = end_stalled || (at_end && s.start_ns + 50'000'000 < stop.to_ns);
      }
    }
    const bool passed = duv_test::stopped_within(stop, kBound, kCpuBound);
    EXPECT_EQ(passed, row.passes) << row.name << ": " << duv_test::stop_text(stop, kBound, kCpuBound);
    std::cout << "[ measured ] " << row.name << (landed() ? "" : " (not landed)") << ": "
              << (passed ? "passed" : "failed") << "; " << duv_test::stop_text(stop, kBound, kCpuBound) << "\n";
  }
}

}  // namespace
