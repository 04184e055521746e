#pragma once
// The playback worker started as Play starts it, with a typed address: a new
// generation of the control session, the stop flags lowered, the worker on a
// thread of its own. A measuring thread sleeps to its sampling points in one
// wait, ended early only by the worker's return, so that it adds no wake-ups
// of its own to the figures. Ended by the user's stop and joined.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "playback/app_state.h"
#include "playback/worker/playback_worker.h"
#include "playback/stop_request.h"
#include "session/session_serializer.h"

class PlayedWorker {
 public:
  PlayedWorker(const std::string& typed_address, uint64_t session_id) {
    args_.typed_address = typed_address;
    args_.session_id = session_id;
    {
      std::string text;
      std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
      arm_session_serializer(g_state.control_session, text);
    }
    g_state.stop.store(false);
    reset_stop_source(session_id);
    g_state.playback_active.store(true);
    started_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] {
      playback_worker_main(args_);
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      changed_.notify_all();
    });
  }
  ~PlayedWorker() { stop_and_join(); }
  PlayedWorker(const PlayedWorker&) = delete;
  PlayedWorker& operator=(const PlayedWorker&) = delete;

  // Sleeps until `seconds` after the start; true when the worker ended before.
  bool sleep_until(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, started_ + std::chrono::duration<double>(seconds), [this] { return done_; });
  }
  void stop_and_join() {
    if (!thread_.joinable()) return;
    request_stop(StopSource::UserButton, "measurement_end");
    thread_.join();
  }

 private:
  PlaybackWorkerArgs args_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::chrono::steady_clock::time_point started_;
};
