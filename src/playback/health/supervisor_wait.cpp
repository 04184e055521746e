/*
 * Sleeps in 100 ms steps measured from one start time and polls two stop flags between them;
 * wait_in_stop_slices runs the same loop without a callback and folds the three-way result into a
 * bool.
 */
#include "playback/health/supervisor_wait.h"

namespace {

constexpr int64_t kSliceNs = 100'000'000;

}  // namespace

bool wait_in_stop_slices(uint32_t slices, const std::atomic<bool>& own_stop, const std::atomic<bool>& session_stop,
                         const SenderClock& clock) {
  return wait_in_slices_until(slices, own_stop, session_stop, nullptr, clock) == SliceWaitEnd::Stopped;
}

SliceWaitEnd wait_in_slices_until(uint32_t slices, const std::atomic<bool>& own_stop,
                                  const std::atomic<bool>& session_stop, bool (*cut_short)(),
                                  const SenderClock& clock) {
  const int64_t start_ns = clock.now_ns();
  for (uint32_t i = 0; i < slices; ++i) {
    if (own_stop.load() || session_stop.load()) return SliceWaitEnd::Stopped;
    if (cut_short != nullptr && cut_short()) return SliceWaitEnd::CutShort;
    // Counted from start_ns, not from the last wake-up: slice i = 2 ends at start + 300 ms even if
    // the one before woke late.
    clock.wait_until_ns(start_ns + static_cast<int64_t>(i + 1) * kSliceNs);
  }
  // Catches a flag raised during the last slice; with zero slices this is the only look.
  return own_stop.load() || session_stop.load() ? SliceWaitEnd::Stopped : SliceWaitEnd::Slept;
}
