#include "support/host_stall_witness.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

class Witness {
 public:
  Witness() : owner_(getpid()) { pthread_create(&thread_, nullptr, &Witness::run, this); }
  ~Witness() {
    // A forked child has none of its parent's threads to join.
    if (getpid() != owner_) return;
    done_.store(true);
    pthread_join(thread_, nullptr);
  }
  Witness(const Witness&) = delete;
  Witness& operator=(const Witness&) = delete;

  std::vector<HostStall> between(int64_t from_ns, int64_t to_ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HostStall> found;
    for (const HostStall& s : stalls_) {
      if (s.start_ns + s.length_ns >= from_ns && s.start_ns <= to_ns) found.push_back(s);
    }
    return found;
  }

 private:
  static void* run(void* self) {
    static_cast<Witness*>(self)->watch();
    return nullptr;
  }

  void watch() {
    const ThreadFaultStack fault_stack;
    int64_t before = steady_ns();
    while (!done_.load()) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(kNapNs));
      const int64_t now = steady_ns();
      if (now - before - kNapNs > kHostStallFloorNs) note({before, now - before});
      before = now;
    }
  }

  void note(HostStall stall) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stalls_.size() == kKeptStalls) stalls_.pop_front();
    stalls_.push_back(stall);
  }

  pid_t owner_;
  std::atomic<bool> done_{false};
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

int64_t longest_host_stall_ns(int64_t from_ns, int64_t to_ns) {
  int64_t longest = 0;
  for (const HostStall& s : host_stalls_between(from_ns, to_ns)) longest = std::max(longest, s.length_ns);
  return longest;
}

int64_t host_stalled_ns(int64_t from_ns, int64_t to_ns) {
  int64_t covered = 0;
  for (const HostStall& s : host_stalls_between(from_ns, to_ns)) {
    covered += std::min(to_ns, s.start_ns + s.length_ns) - std::max(from_ns, s.start_ns);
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
