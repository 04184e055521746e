#include "playback/worker/restart_budget.h"

#include <algorithm>
#include <mutex>

#include "core/env.h"

RestartBudget restart_budget_at_play() {
  RestartBudget budget;
  uint64_t ms = env_u64("DUVURAV_RESTART_HEALTHY_MS", kDefaultHealthyStreamMs, 0, 86'400'000);
  // A period of 0 would let every rebuild give the budget back, even one of a
  // session that nothing answered after its first audio: 0 reads as unset.
  if (ms == 0) ms = kDefaultHealthyStreamMs;
  ms = std::max<uint64_t>(ms, kMinHealthyStreamMs);
  budget.healthy_period_ns = static_cast<int64_t>(ms) * 1'000'000;
  return budget;
}

bool take_restart(RestartBudget& budget, int64_t streamed_healthily_ns) {
  // A drop after a healthy stream starts a new row and is not one of it: only
  // quick drops count toward the ones that end the Play.
  if (streamed_healthily_ns >= budget.healthy_period_ns) {
    budget.restarts_in_a_row = 0;
    return true;
  }
  if (budget.restarts_in_a_row >= kMaxRestartsInARow) return false;
  ++budget.restarts_in_a_row;
  return true;
}

int64_t streamed_healthily_ns(StreamHandle& handle) {
  std::lock_guard<std::mutex> lock(handle.mutex);
  if (!handle.packet_clock.first_send_set) return 0;
  const int64_t healthy = handle.answered_feedback_ns - handle.packet_clock.first_send_ns;
  return healthy > 0 ? healthy : 0;
}
