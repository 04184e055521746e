#pragma once
// How long a process's threads stood ready to run while the host gave them no
// core, from the kernel's per-thread scheduler figures (the second field of
// /proc/<pid>/task/<tid>/schedstat), summed over its threads from the moment
// the measurement starts until it is read. A program that waits on a socket
// or a join is not ready to run, so a hang does not count here; only the time
// a starved host kept its work waiting does.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class RunQueueWait {
 public:
  // Samples every few milliseconds on a thread of its own until destroyed or
  // the process is gone: a thread that ends takes its figure with it, so the
  // last sample before its end is what counts of it.
  explicit RunQueueWait(pid_t pid) : tasks_("/proc/" + std::to_string(pid) + "/task") {
    sample(true);
    sampler_ = std::thread([this] {
      while (!stop_.load()) {
        if (!sample(false)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~RunQueueWait() {
    stop_.store(true);
    sampler_.join();
  }
  RunQueueWait(const RunQueueWait&) = delete;
  RunQueueWait& operator=(const RunQueueWait&) = delete;

  [[nodiscard]] std::chrono::milliseconds total() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t ns = 0;
    for (const auto& [tid, span] : waited_ns_) ns += span.last - span.first;
    return std::chrono::milliseconds(ns / 1000000);
  }

 private:
  struct Span {
    uint64_t first = 0;
    uint64_t last = 0;
  };
  // One pass over the process's threads; false once the process is gone. A
  // thread first seen after the start was born since, so all of its wait counts.
  bool sample(bool at_start) {
    std::error_code error;
    std::filesystem::directory_iterator threads(tasks_, error);
    if (error) return false;
    for (const auto& thread : threads) {
      std::ifstream stat(thread.path() / "schedstat");
      uint64_t on_cpu = 0;
      uint64_t waited = 0;
      if (!(stat >> on_cpu >> waited)) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      const auto [at, inserted] = waited_ns_.try_emplace(thread.path().filename().string());
      if (inserted && at_start) at->second.first = waited;
      at->second.last = waited;
    }
    return true;
  }

  std::filesystem::path tasks_;
  mutable std::mutex mutex_;
  std::map<std::string, Span> waited_ns_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};
