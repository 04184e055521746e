/*
 * Sleeps in 100 ms steps and looks at two stop flags before each; wait_in_stop_slices runs the
 * same loop without a callback.
 */
#include "playback/supervisor_wait.h"

#include <chrono>
#include <thread>

bool wait_in_stop_slices(uint32_t slices, const std::atomic<bool>& own_stop, const std::atomic<bool>& session_stop) {
  return wait_in_slices_until(slices, own_stop, session_stop, nullptr) == SliceWaitEnd::Stopped;
}

SliceWaitEnd wait_in_slices_until(uint32_t slices, const std::atomic<bool>& own_stop,
                                  const std::atomic<bool>& session_stop, bool (*cut_short)()) {
  for (uint32_t i = 0; i < slices; ++i) {
    if (own_stop.load() || session_stop.load()) return SliceWaitEnd::Stopped;
    if (cut_short != nullptr && cut_short()) return SliceWaitEnd::CutShort;
    // A relative sleep that may overrun, so ten slices last at least one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A flag raised during the last sleep still counts as Stopped.
  return own_stop.load() || session_stop.load() ? SliceWaitEnd::Stopped : SliceWaitEnd::Slept;
}
