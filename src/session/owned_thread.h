#pragma once
// Stopping a worker thread that a record owns through a running flag.
#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>

// Clears the flag and joins the thread when there is one; called from that
// thread itself it throws the standard resource-deadlock error instead.
inline void stop_owned_thread(std::atomic<uint8_t>& running, std::thread& thread) {
  running.exchange(0);
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  thread.join();
  thread = std::thread();
}
