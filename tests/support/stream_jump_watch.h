#pragma once
// When the running stream dropped audio, and how much, on the steady clock: a
// thread of the test that reads the published stream handle every 10 ms and
// notes each look at which the sender's clock had given lateness up, the cache
// had trimmed frames or been primed again. A judge of the received audio asks
// it whether the program itself cut the audio where a break was heard, and by
// how much, to hold that cut against what the host stalled meanwhile.
//
//   duv_test::StreamJumpWatch watch;   // before the session starts
//   ...the session...
//   watch.jumps()                      // every cut the program made
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/stream_handle.h"
#include "pipeline/stream_handle_snapshot.h"
#include "platform/process_signals.h"

namespace duv_test {

// What changed since the look before, seen at `seen_ns`.
struct StreamJump {
  int64_t seen_ns = 0;
  uint64_t given_up_frames = 0;  // the lateness the sender's clock gave up
  uint64_t clock_resets = 0;     // how often it did
  uint64_t trimmed_frames = 0;   // frames the cache dropped before they were sent
  uint64_t reprimes = 0;         // the cache primed again, the clock restarted
};

// One jump, its time from `from_ns`, for a failure message.
inline std::string stream_jump_text(const StreamJump& j, int64_t from_ns) {
  char text[200];
  std::snprintf(text, sizeof text,
                "at %+.2f s: %llu clock resets giving up %llu frames, %llu frames trimmed, %llu re-primes",
                static_cast<double>(j.seen_ns - from_ns) / 1e9, static_cast<unsigned long long>(j.clock_resets),
                static_cast<unsigned long long>(j.given_up_frames), static_cast<unsigned long long>(j.trimmed_frames),
                static_cast<unsigned long long>(j.reprimes));
  return text;
}

class StreamJumpWatch {
 public:
  StreamJumpWatch() : thread_([this] { watch(); }) {}
  ~StreamJumpWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  StreamJumpWatch(const StreamJumpWatch&) = delete;
  StreamJumpWatch& operator=(const StreamJumpWatch&) = delete;

  [[nodiscard]] std::vector<StreamJump> jumps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jumps_;
  }

 private:
  // The handle's running totals; a handle that replaced another starts its own.
  struct Totals {
    const StreamHandle* handle = nullptr;
    uint64_t given_up_frames = 0, clock_resets = 0, trimmed_frames = 0, reprimes = 0;
  };

  static Totals read_active() {
    Totals t;
    std::lock_guard<std::mutex> publication(g_active_stream_handle.mutex);
    StreamHandle* h = g_active_stream_handle.handle;
    if (h == nullptr) return t;
    const StreamHandleSnapshot s = snapshot_stream_handle(*h);
    t.handle = h;
    t.clock_resets = s.rtp_reset_events;
    t.trimmed_frames = s.ddr_overwritten_frames;
    t.reprimes = s.live_cache_reprimes;
    std::lock_guard<std::mutex> lock(h->mutex);
    t.given_up_frames = h->rtp_pacing_given_up_frames;
    return t;
  }

  void note(const Totals& before, const Totals& now) {
    const auto grown = [](uint64_t from, uint64_t to) { return to > from ? to - from : 0; };
    StreamJump j;
    j.seen_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    j.given_up_frames = grown(before.given_up_frames, now.given_up_frames);
    j.clock_resets = grown(before.clock_resets, now.clock_resets);
    j.trimmed_frames = grown(before.trimmed_frames, now.trimmed_frames);
    j.reprimes = grown(before.reprimes, now.reprimes);
    if (j.given_up_frames + j.clock_resets + j.trimmed_frames + j.reprimes == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    jumps_.push_back(j);
  }

  void watch() {
    const ThreadFaultStack fault_stack;
    Totals last;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      lock.unlock();
      const Totals now = read_active();
      if (now.handle != nullptr) {
        note(now.handle == last.handle ? last : Totals{}, now);
        last = now;
      }
      lock.lock();
      wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return done_; });
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::vector<StreamJump> jumps_;
  std::thread thread_;
};

}  // namespace duv_test
