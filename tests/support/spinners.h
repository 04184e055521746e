#pragma once
// Busy programs or busy threads beside a test: a host whose cores other
// work holds, as a user's desktop or a shared build machine is.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace duv_test {

// Runs the calling thread on `cpu` alone; nothing when it is negative.
inline void pin_to(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Who keeps the cores busy beside a test: nobody, other programs (processes
// of their own) or threads of this process.
enum class Load { None, OtherPrograms, OwnThreads };

// `count` spinners on `cpu` (any core when negative) until destroyed:
// threads of this process, or shells that spin while this process lives
// (and stop themselves after ten minutes of CPU), so that a test killed
// midway leaves none behind. A shell is started without copying this
// process, whose pages a fork would leave to be copied by the stop under
// test.
class Spinners {
 public:
  Spinners(Load load, int count, int cpu) {
    for (int i = 0; i < (load == Load::None ? 0 : count); ++i) {
      if (load == Load::OwnThreads) {
        threads_.emplace_back([this, cpu] {
          pin_to(cpu);
          while (!done_.load(std::memory_order_relaxed)) {
          }
        });
        continue;
      }
      const pid_t child = spawn_child({"sh", "-c", "ulimit -t 600; while kill -0 $PPID 2>/dev/null; do :; done"}, {});
      if (child <= 0) continue;
      if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(child, sizeof set, &set);
      }
      children_.push_back(child);
    }
  }
  ~Spinners() {
    done_.store(true);
    for (std::thread& t : threads_) t.join();
    for (const pid_t child : children_) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;
  // How many spin: a test whose premise is a busy host checks it.
  [[nodiscard]] size_t spinning() const { return threads_.size() + children_.size(); }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
  std::vector<pid_t> children_;
};

}  // namespace duv_test
