// The witness against a real stall of the whole process (a child stops it
// with SIGSTOP and lets it go on a moment later, as a frozen host would), and
// against a thread of it that only waited for a core.
#include "support/host_stall_witness.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <new>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;

int64_t steady_now_ns() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// A child that stops this process for a while when told to, as a frozen
// host would. It is forked ahead: a fork holds every thread of a big process
// up for a moment of its own, which must not run into the stop.
class StopFromChild {
 public:
  explicit StopFromChild(std::chrono::milliseconds length) {
    void* shared = mmap(nullptr, sizeof(Flags), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    flags_ = new (shared) Flags;
    const pid_t parent = getpid();
    child_ = fork();
    if (child_ != 0) return;
    while (!flags_->go.load()) {
      if (getppid() != parent) _exit(0);
      std::this_thread::sleep_for(1ms);
    }
    flags_->stopped_ns.store(steady_now_ns());
    kill(parent, SIGSTOP);
    std::this_thread::sleep_for(length);
    flags_->thawed_ns.store(steady_now_ns());
    kill(parent, SIGCONT);
    _exit(0);
  }
  ~StopFromChild() {
    // Once told, the child lets this process go on by itself; untold, it
    // must not stop it at all.
    if (child_ > 0 && !flags_->go.load()) kill(child_, SIGKILL);
    wait();
    if (flags_ != nullptr) munmap(flags_, sizeof(Flags));
  }
  StopFromChild(const StopFromChild&) = delete;
  StopFromChild& operator=(const StopFromChild&) = delete;

  [[nodiscard]] bool ready() const { return child_ > 0; }
  void stop() { flags_->go.store(true); }
  // When the child stopped this process and when it let it go on (the steady
  // clock, 0 until then).
  [[nodiscard]] int64_t stopped_ns() const { return flags_->stopped_ns.load(); }
  [[nodiscard]] int64_t thawed_ns() const { return flags_->thawed_ns.load(); }
  void wait() {
    int status = 0;
    while (child_ > 0 && waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
  }

 private:
  struct Flags {
    std::atomic<bool> go{false};
    std::atomic<int64_t> stopped_ns{0};
    std::atomic<int64_t> thawed_ns{0};
  };
  Flags* flags_ = nullptr;
  pid_t child_ = -1;
};

TEST(HostStallWitness, AFrozenProcessIsSeenOnceForAsLongAsItWasFrozen) {
  const int64_t from = duv_test::host_stall_clock_ns();
  StopFromChild child(400ms);
  ASSERT_TRUE(child.ready());
  // Time for the witness to wake after the fork, so that the two hold-ups are
  // not seen as one.
  std::this_thread::sleep_for(300ms);
  const int64_t frozen_from = duv_test::host_stall_clock_ns();
  child.stop();
  child.wait();
  const int64_t frozen_to = duv_test::host_stall_clock_ns();
  std::this_thread::sleep_for(100ms);
  const int64_t to = duv_test::host_stall_clock_ns();

  const std::string text = duv_test::host_stalls_text(from, to);
  const int64_t stopped = child.stopped_ns();
  const std::vector<duv_test::HostStall> seen = duv_test::host_stalls_between(stopped, child.thawed_ns());
  ASSERT_FALSE(seen.empty()) << text;
  const int64_t longest = duv_test::longest_host_stall_ns(stopped, child.thawed_ns());
  // Most of the frozen time: a thread takes the stop only once it has a core,
  // and what the witness waited for one is not counted. At most all of the
  // time between the two marks.
  EXPECT_GE(longest, 300'000'000) << text;
  EXPECT_LE(longest, frozen_to - frozen_from) << text;
  EXPECT_GE(duv_test::host_stalled_ns(from, to), longest) << text;
  EXPECT_NE(text.find("longest"), std::string::npos) << text;
  // A window that ends before the stall began does not see it (a stall of the
  // host before the stop may be there).
  for (const duv_test::HostStall& s : duv_test::host_stalls_between(from, stopped - 60'000'000)) {
    EXPECT_LT(s.start_ns + s.length_ns, stopped) << text;
  }
  // Only the part inside a window counts toward its stalled time.
  EXPECT_LE(duv_test::host_stalled_ns(stopped + 100'000'000, stopped + 200'000'000), 100'000'000) << text;
}

// A judge that runs on the moment the host thaws asks before the witness's
// own late wake: the stall must be among the answers all the same. The judge
// here spins, so that it runs again the moment the process goes on.
TEST(HostStallWitness, AStallIsSeenByAJudgeThatAsksTheMomentItEnds) {
  for (int round = 0; round < 6; ++round) {
    StopFromChild child(200ms);
    ASSERT_TRUE(child.ready());
    std::this_thread::sleep_for(50ms);
    const int64_t from = duv_test::host_stall_clock_ns();
    child.stop();
    while (child.thawed_ns() == 0 && duv_test::host_stall_clock_ns() - from < 10'000'000'000) {
    }
    const int64_t to = duv_test::host_stall_clock_ns();
    const int64_t longest = duv_test::longest_host_stall_ns(from, to);
    ASSERT_NE(child.thawed_ns(), 0) << "round " << round << ": the process was never stopped";
    // At least half of the stop, for the reason above.
    EXPECT_GE(longest, 100'000'000) << "round " << round << ": " << duv_test::host_stalls_text(from, to);
  }
}

// Every thread of this process kept on one core while the scope lives.
class AllThreadsOnOneCore {
 public:
  explicit AllThreadsOnOneCore(int core) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      const pid_t tid = std::stoi(task.path().filename().string());
      cpu_set_t was;
      if (sched_getaffinity(tid, sizeof was, &was) != 0) continue;
      if (sched_setaffinity(tid, sizeof one, &one) == 0) before_.emplace_back(tid, was);
    }
  }
  ~AllThreadsOnOneCore() {
    for (const auto& [tid, was] : before_) (void)sched_setaffinity(tid, sizeof was, &was);
  }
  AllThreadsOnOneCore(const AllThreadsOnOneCore&) = delete;
  AllThreadsOnOneCore& operator=(const AllThreadsOnOneCore&) = delete;

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> before_;
};

int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

// The longest a thread that naps a millisecond at a time woke late while a
// thread of real-time priority spun on its core for `spin_ns` of CPU time: the
// wait for a core that a merely busy host gives a thread. (CPU time, so that
// a stall of the host in the middle adds to the wait but takes none of it.)
int64_t longest_late_wake_beside(int64_t spin_ns, bool& busy_was_real_time) {
  std::atomic<bool> sleeping{false};
  std::atomic<bool> spinning{true};
  int64_t longest = 0;
  std::thread sleeper([&] {
    auto before = std::chrono::steady_clock::now();
    while (spinning.load()) {
      std::this_thread::sleep_for(1ms);
      const auto now = std::chrono::steady_clock::now();
      longest = std::max<int64_t>(longest, (now - before - 1ms).count());
      before = now;
      sleeping.store(true);
    }
  });
  std::thread busy([&] {
    while (!sleeping.load()) std::this_thread::sleep_for(1ms);
    const sched_param priority{1};
    busy_was_real_time = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
    const int64_t start = thread_cpu_ns();
    while (thread_cpu_ns() - start < spin_ns) {
    }
    spinning.store(false);
  });
  busy.join();
  sleeper.join();
  return longest;
}

// A thread that waits for a core was not stopped with the rest of the
// process: the witness does not take a CPU hog beside it for a host stall.
// What it excuses is what the sleeper waited less the busy thread's spin,
// which is nothing unless the host stalled meanwhile.
TEST(HostStallWitness, AWaitForACoreIsNoStall) {
  constexpr int64_t kSpinNs = 300'000'000;
  const int64_t from = duv_test::host_stall_clock_ns();
  bool busy_was_real_time = false;
  int64_t sleeper_late = 0;
  {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int core = 0;
    while (!CPU_ISSET(core, &allowed)) ++core;
    const AllThreadsOnOneCore pinned(core);
    sleeper_late = longest_late_wake_beside(kSpinNs, busy_was_real_time);
  }
  const int64_t to = duv_test::host_stall_clock_ns();
  ASSERT_TRUE(busy_was_real_time) << "a real-time thread was refused: the test needs the privilege to make one";
  EXPECT_GE(sleeper_late, kSpinNs - 50'000'000) << "a sleeping thread waited only " << sleeper_late / 1'000'000
                                                << " ms for the core the busy thread held";
  EXPECT_LE(duv_test::host_stalled_ns(from, to), sleeper_late - (kSpinNs - 50'000'000))
      << "the sleeper waited " << sleeper_late / 1'000'000 << " ms; " << duv_test::host_stalls_text(from, to);
}

}  // namespace
