/*
 * Lets a test watch a loopback capture while it runs. The constructor starts the capture, whose
 * log lines and blocks are appended to two lists under one mutex; the accessors hand out copies,
 * so a test can poll or search them at any time. Stopping raises a flag that the capture is given
 * and then joins the thread, which the destructor does too. The free functions at the end turn
 * copied blocks into one channel of samples for measuring.
 */
#pragma once
// Runs one loopback capture on a thread of its own and records what it
// delivers and logs, with the time each line and block arrived.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_signals.h"
#include "sources/wasapi_loopback_capture.h"
#include "support/thread_timer.h"
#include "support/test_support.h"

namespace duv_test {

// The samples are interleaved left and right, so a block holds samples.size() / 2 frames.
struct CapturedBlock {
  std::vector<int16_t> samples;
  qom::WasapiLoopbackBlockInfo info;
  std::chrono::steady_clock::time_point arrived;
};

// Stamped by the same clock as the blocks, so a test can order lines against audio.
struct CapturedLine {
  std::string text;
  std::chrono::steady_clock::time_point arrived;
};

class CaptureHarness {
 public:
  // `downstream` (optional) gets every block after it was recorded.
  explicit CaptureHarness(WasapiCaptureConfig config, WasapiBlockSink downstream = {})
      : config_(std::move(config)), downstream_(std::move(downstream)) {
    // Replaces a log sink that the caller may have set. It has to be in place before the thread
    // starts, since the capture reads config_ from there on.
    config_.log_sink = [this](const std::string& line) {
      const std::lock_guard lock(mutex_);
      lines_.push_back({line, std::chrono::steady_clock::now()});
    };
    thread_ = std::thread([this] {
      const ThreadFaultStack fault_stack;
      thread_id_.store(duv_test::this_thread_id());
      const auto record = [this](auto& samples, auto rate, auto channels, auto& info) {
        {
          // The lock ends with this scope, before downstream_ runs: a downstream that called an
          // accessor would otherwise lock the same non-recursive mutex twice, and a slow one would
          // hold up the test's polling.
          const std::lock_guard lock(mutex_);
          blocks_.push_back({samples, info, std::chrono::steady_clock::now()});
        }
        return downstream_ ? downstream_(samples, rate, channels, info) : true;
      };
      WasapiCaptureResult result = capture_wasapi_loopback(config_, stop_, record);
      // Locked only after the capture has returned, as its sinks need the mutex while it runs. The
      // result and the flag change under one lock, so whoever sees finished() return true also
      // gets the final result.
      const std::lock_guard lock(mutex_);
      result_ = std::move(result);
      finished_ = true;
    });
  }
  // Joins before the members go away: the thread uses them through this, and destroying a joinable
  // std::thread ends the program.
  ~CaptureHarness() { stop(); }
  CaptureHarness(const CaptureHarness&) = delete;
  CaptureHarness& operator=(const CaptureHarness&) = delete;

  // Returns at once without waiting, so a test can time how long the capture takes to end.
  void raise_stop() { stop_.store(true); }
  // The capture thread's id; waits (at most 10 s) for the thread to run.
  [[nodiscard]] pid_t thread_id() const {
    (void)duv_test::wait_until([this] { return thread_id_.load() != 0; }, std::chrono::seconds(10));
    // Still 0 if the wait ran out.
    return thread_id_.load();
  }
  void stop() {
    raise_stop();
    // The check makes a second stop harmless, such as an explicit one followed by the
    // destructor's.
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] bool finished() {
    const std::lock_guard lock(mutex_);
    return finished_;
  }
  // Holds a default-constructed result until the capture has returned.
  [[nodiscard]] WasapiCaptureResult result() {
    const std::lock_guard lock(mutex_);
    return result_;
  }
  [[nodiscard]] std::vector<CapturedBlock> blocks() {
    const std::lock_guard lock(mutex_);
    return blocks_;
  }
  [[nodiscard]] std::vector<CapturedLine> lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  // Every line, for a failure message.
  [[nodiscard]] std::string dump() {
    std::string text;
    for (const CapturedLine& line : lines()) text += line.text + "\n";
    return text;
  }
  [[nodiscard]] std::vector<CapturedLine> lines_with(const std::string& part) {
    std::vector<CapturedLine> found;
    // Moving the text out is fine, because lines() returned a copy.
    for (CapturedLine& line : lines()) {
      if (line.text.find(part) != std::string::npos) found.push_back(std::move(line));
    }
    return found;
  }
  // Searches the whole record, so a line logged before the call satisfies it at once.
  [[nodiscard]] bool wait_for_line(const std::string& part, std::chrono::milliseconds deadline) {
    return wait_until([&] { return !lines_with(part).empty(); }, deadline);
  }
  // Waits until `frames` frames arrived in blocks that satisfy `accept`.
  [[nodiscard]] bool wait_for_frames(uint64_t frames, std::chrono::milliseconds deadline,
                                     const std::function<bool(const CapturedBlock&)>& accept = {}) {
    // Counts from the start of the capture, not from the call. accept runs with mutex_ held, so it
    // must not call the harness's accessors.
    return wait_until(
        [&] {
          uint64_t total = 0;
          const std::lock_guard lock(mutex_);
          for (const CapturedBlock& block : blocks_) {
            if (!accept || accept(block)) total += block.samples.size() / 2;
          }
          return total >= frames;
        },
        deadline);
  }

 private:
  WasapiCaptureConfig config_;
  WasapiBlockSink downstream_;
  StopFlag stop_;
  std::mutex mutex_;
  std::vector<CapturedBlock> blocks_;
  std::vector<CapturedLine> lines_;
  WasapiCaptureResult result_;
  bool finished_ = false;
  std::atomic<pid_t> thread_id_{0};
  // Declared last, so the other members exist before the thread can run.
  std::thread thread_;
};

// One channel (0 left, 1 right) of the last `frames` frames of the blocks that satisfy `accept`, as -1..1.
inline std::vector<double> last_channel_samples(const std::vector<CapturedBlock>& blocks, size_t frames,
                                                size_t channel,
                                                const std::function<bool(const CapturedBlock&)>& accept = {}) {
  std::vector<double> samples;
  for (const CapturedBlock& block : blocks) {
    // A skipped block leaves no gap: the samples on either side of it become neighbours, which
    // breaks the phase of a tone there.
    if (accept && !accept(block)) continue;
    for (size_t i = channel; i < block.samples.size(); i += 2) samples.push_back(block.samples[i] / 32768.0);
  }
  // With fewer samples than asked for, all of them are returned without padding, so the caller has
  // to check the size.
  if (samples.size() > frames) samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(frames));
  return samples;
}

inline std::vector<double> last_left_samples(const std::vector<CapturedBlock>& blocks, size_t frames,
                                             const std::function<bool(const CapturedBlock&)>& accept = {}) {
  return last_channel_samples(blocks, frames, 0, accept);
}

}  // namespace duv_test
