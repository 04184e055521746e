#pragma once
// Raises a source's stop flag when a condition holds, or at a deadline, so a
// pump under test can neither run on nor hang. The watching thread is joined
// by the destructor.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/process_signals.h"

class StopWhen {
 public:
  StopWhen(std::atomic<bool>& stop, std::function<bool()> condition, std::chrono::milliseconds deadline)
      : thread_([&stop, condition = std::move(condition), deadline, this] {
          const ThreadFaultStack fault_stack;
          const auto end = std::chrono::steady_clock::now() + deadline;
          while (!done_ && !stop) {
            if (std::chrono::steady_clock::now() >= end) {
              timed_out_ = true;
              stop = true;
            } else if (condition && condition()) {
              stop = true;
              raised_at_ = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~StopWhen() {
    done_ = true;
    thread_.join();
  }
  StopWhen(const StopWhen&) = delete;
  StopWhen& operator=(const StopWhen&) = delete;

  [[nodiscard]] bool timed_out() const { return timed_out_; }
  // When the condition raised the stop flag (time_point{} when it did not).
  [[nodiscard]] std::chrono::steady_clock::time_point raised_at() const { return raised_at_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> timed_out_{false};
  std::atomic<std::chrono::steady_clock::time_point> raised_at_{};
  std::thread thread_;
};
