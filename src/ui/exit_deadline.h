#pragma once
// The bound on the program's way out once the window has closed. The GTK
// thread joins the scan thread and the playback worker as always; should the
// joins outlast kExitJoinBound (a worker held in a call that never returns),
// a watch thread writes what was still running and ends the process with exit
// code 0, the code of a run the user ended: closing the window ends the
// program within 2 s whatever a worker is doing. The watch's line is written
// without taking a lock (the crash logs, the runtime log while it is on,
// standard output with the console switches), since the thread that holds
// the exit up may hold a log lock too.
//
// Created and destroyed by the GTK thread around its joins; the destructor
// (all joined) stops the watch and joins it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Leaves the rest of the 2 s for the line and the end of the process.
inline constexpr std::chrono::milliseconds kExitJoinBound{1500};

class ExitDeadline {
 public:
  ExitDeadline();
  ~ExitDeadline();
  ExitDeadline(const ExitDeadline&) = delete;
  ExitDeadline& operator=(const ExitDeadline&) = delete;

  // Each join done, as the GTK thread gets past it.
  void scan_joined() { scan_joined_.store(true); }
  void playback_joined() { playback_joined_.store(true); }

 private:
  void watch();

  const std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> scan_joined_{false};
  std::atomic<bool> playback_joined_{false};
  std::mutex mutex_;
  std::condition_variable done_signal_;
  bool done_ = false;  // guarded by mutex_
  std::thread thread_;
};
