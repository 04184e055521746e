#include "playback/supervisor_wait.h"

#include <chrono>
#include <thread>

bool wait_in_stop_slices(uint32_t slices, const std::atomic<bool>& own_stop, const std::atomic<bool>& session_stop) {
  for (uint32_t i = 0; i < slices; ++i) {
    if (own_stop.load() || session_stop.load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return own_stop.load() || session_stop.load();
}
