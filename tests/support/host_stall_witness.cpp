#include "support/host_stall_witness.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/process_signals.h"

namespace duv_test {

namespace {

constexpr int64_t kNapNs = 1'000'000;
// A day of stalls at one a second; the oldest go first.
constexpr size_t kKeptStalls = 86'400;

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The time the calling thread has spent runnable but waiting for a core, read
// from the thread's own scheduler figures (opened by that thread); 0 when the
// kernel keeps none. A thread of a busy host that waited for a core was not
// stalled with the rest of the process: beside a CPU hog on every core, a
// sleeping thread now and then waits some 100 ms for a core alone.
class QueuedTime {
 public:
  QueuedTime() : fd_(open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
  ~QueuedTime() {
    if (fd_ >= 0) close(fd_);
  }
  QueuedTime(const QueuedTime&) = delete;
  QueuedTime& operator=(const QueuedTime&) = delete;

  int64_t ns() const {
    // "<on cpu ns> <waited ns> <timeslices>\n"
    char text[96];
    const ssize_t got = fd_ >= 0 ? pread(fd_, text, sizeof text - 1, 0) : -1;
    if (got <= 0) return 0;
    text[got] = '\0';
    char* after_first = nullptr;
    (void)std::strtoll(text, &after_first, 10);
    return std::strtoll(after_first, nullptr, 10);
  }

 private:
  int fd_;
};

class Witness {
 public:
  Witness() : owner_(getpid()), watched_until_(steady_ns()) {
    started_ = pthread_create(&thread_, nullptr, &Witness::run, this) == 0;
  }
  ~Witness() {
    // A forked child has none of its parent's threads to join.
    if (!watching()) return;
    done_.store(true);
    pthread_join(thread_, nullptr);
  }
  Witness(const Witness&) = delete;
  Witness& operator=(const Witness&) = delete;

  std::vector<HostStall> between(int64_t from_ns, int64_t to_ns) {
    wait_until_watched(std::min(to_ns, steady_ns()));
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HostStall> found;
    for (const HostStall& s : stalls_) {
      if (s.start_ns + s.length_ns >= from_ns && s.start_ns <= to_ns) found.push_back(s);
    }
    return found;
  }

  int64_t cpu_ns() const {
    clockid_t clock{};
    timespec used{};
    if (!watching() || pthread_getcpuclockid(thread_, &clock) != 0 || clock_gettime(clock, &used) != 0) return 0;
    return static_cast<int64_t>(used.tv_sec) * 1'000'000'000 + used.tv_nsec;
  }

 private:
  static void* run(void* self) {
    static_cast<Witness*>(self)->watch();
    return nullptr;
  }

  // Only in the process that started the thread: a forked child has no
  // witness, and learns no more than its parent had seen before the fork.
  bool watching() const { return started_ && getpid() == owner_; }

  // A stall that reaches `ns` is noted at the witness's first wake after it:
  // a judge that asks the moment the host thaws waits for that wake, which
  // would otherwise often come after the judge's answer.
  void wait_until_watched(int64_t ns) const {
    while (watching() && watched_until_.load() < ns) std::this_thread::sleep_for(std::chrono::nanoseconds(kNapNs));
  }

  void watch() {
    const ThreadFaultStack fault_stack;
    const QueuedTime queued;
    int64_t before = watched_until_.load();
    int64_t queued_before = 0;  // the thread waited nothing before it began
    while (!done_.load()) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(kNapNs));
      const int64_t now = steady_ns();
      const int64_t queued_now = queued.ns();
      const int64_t unexplained = now - before - (queued_now - queued_before);
      if (unexplained - kNapNs > kHostStallFloorNs) note({before, unexplained});
      before = now;
      queued_before = queued_now;
      watched_until_.store(now);
    }
  }

  void note(HostStall stall) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stalls_.size() == kKeptStalls) stalls_.pop_front();
    stalls_.push_back(stall);
  }

  pid_t owner_;
  bool started_ = false;
  std::atomic<bool> done_{false};
  // The witness's latest wake: every stall up to it is noted.
  std::atomic<int64_t> watched_until_;
  std::mutex mutex_;
  std::deque<HostStall> stalls_;
  pthread_t thread_{};
};

Witness& witness() {
  static Witness w;
  return w;
}

}  // namespace

int64_t host_stall_clock_ns() {
  (void)witness();
  return steady_ns();
}

std::vector<HostStall> host_stalls_between(int64_t from_ns, int64_t to_ns) { return witness().between(from_ns, to_ns); }

int64_t host_stall_witness_cpu_ns() { return witness().cpu_ns(); }

int64_t longest_host_stall_ns(int64_t from_ns, int64_t to_ns) {
  int64_t longest = 0;
  for (const HostStall& s : host_stalls_between(from_ns, to_ns)) longest = std::max(longest, s.length_ns);
  return longest;
}

int64_t host_stalled_ns(int64_t from_ns, int64_t to_ns) {
  return stalled_ns_of(host_stalls_between(from_ns, to_ns), from_ns, to_ns);
}

int64_t stalled_ns_of(const std::vector<HostStall>& stalls, int64_t from_ns, int64_t to_ns) {
  int64_t covered = 0;
  for (const HostStall& s : stalls) {
    covered += std::max<int64_t>(0, std::min(to_ns, s.start_ns + s.length_ns) - std::max(from_ns, s.start_ns));
  }
  return covered;
}

std::string host_stalls_text(int64_t from_ns, int64_t to_ns) {
  const std::vector<HostStall> stalls = host_stalls_between(from_ns, to_ns);
  const int64_t floor_ms = kHostStallFloorNs / 1'000'000;
  if (stalls.empty()) return "host stalls: none over " + std::to_string(floor_ms) + " ms";
  const HostStall longest =
      *std::max_element(stalls.begin(), stalls.end(), [](const HostStall& a, const HostStall& b) {
        return a.length_ns < b.length_ns;
      });
  char text[160];
  std::snprintf(text, sizeof text, "host stalls: %zu over %lld ms, longest %lld ms (at %+.2f s), %lld ms in all",
                stalls.size(), static_cast<long long>(floor_ms), static_cast<long long>(longest.length_ns / 1'000'000),
                static_cast<double>(longest.start_ns - from_ns) / 1e9,
                static_cast<long long>(host_stalled_ns(from_ns, to_ns) / 1'000'000));
  return text;
}

}  // namespace duv_test
