#pragma once
// A thread that drains a real source reservoir the way the stream would,
// keeping every sample it took (unless told to count only), so tests can
// compare what a source fed with an independent decode. Started by the constructor, joined by stop() or the
// destructor.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "pipeline/source_reservoir.h"
#include "platform/process_signals.h"

class ReservoirDrain {
 public:
  // Takes up to frames_per_step every step_interval; stops taking after max_frames.
  ReservoirDrain(SourceReservoir& reservoir, uint64_t frames_per_step, std::chrono::microseconds step_interval,
                 uint64_t max_frames = UINT64_MAX, bool keep_samples = true)
      : reservoir_(reservoir), step_(frames_per_step), interval_(step_interval), max_frames_(max_frames),
        keep_samples_(keep_samples), thread_([this] { run(); }) {}
  ~ReservoirDrain() { stop(); }
  ReservoirDrain(const ReservoirDrain&) = delete;
  ReservoirDrain& operator=(const ReservoirDrain&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] std::vector<int16_t> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  [[nodiscard]] uint64_t frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_frames_;
  }

 private:
  void run() {
    const ThreadFaultStack fault_stack;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      std::vector<int16_t> taken;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t room = max_frames_ - taken_frames_;
        if (room > 0) {
          std::lock_guard<std::mutex> reservoir_lock(reservoir_.mutex);
          taken = read_samples(reservoir_.fifo, 2 * std::min(room, step_));
        }
        taken_frames_ += taken.size() / 2;
        if (keep_samples_) samples_.insert(samples_.end(), taken.begin(), taken.end());
      }
      reservoir_.bridged_frames += taken.size() / 2;
      next += interval_;
      std::this_thread::sleep_until(next);
    }
  }

  SourceReservoir& reservoir_;
  const uint64_t step_;
  const std::chrono::microseconds interval_;
  const uint64_t max_frames_;
  const bool keep_samples_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int16_t> samples_;
  uint64_t taken_frames_ = 0;
  std::thread thread_;
};
