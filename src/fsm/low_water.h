#pragma once
// The low-water controller of the lab-only experiment-30 engine: from the
// reserve the audio worker holds it decides priming, steady, refill or critical
// guard, how many source blocks the worker may take and whether the experiment
// must stop. Time comes in with each input (now_us), so callers and tests step
// their own clock. Audio worker thread; every operation holds the mutex.
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

#include "fsm/machine_pattern.h"

enum class LowWaterState : int32_t {
  Disabled = 0,
  Priming = 1,
  Steady = 2,
  RefillBoost = 3,
  CriticalGuard = 4,
  ControlledStop = 5,
};

struct LowWaterInput {
  bool experiment_enabled = false;
  bool prime_complete = false;
  uint64_t ddr_frames = 0;
  uint64_t packet_queue_packets = 0;
  uint64_t queued_source_ddr_frames = 0;
  uint64_t inflight_frames = 0;
  uint64_t progress_marker = 0;
  uint64_t now_us = 0;
};

struct LowWaterDecision {
  LowWaterState state = LowWaterState::Disabled;
  uint64_t source_pop_limit = 1;
  uint64_t packet_refill_target = 0;
  bool source_pop_allowed = true;
  bool controlled_stop = false;
  std::string reason = "disabled";
};

struct LowWaterMachine {
  std::mutex mutex;
  uint64_t session_id = 0;
  LowWaterState state = LowWaterState::Disabled;
  uint64_t steady_recovery_ticks = 0;
  uint64_t critical_candidate_ticks = 0;
  uint64_t critical_recovery_ticks = 0;
  uint64_t critical_candidate_since_us = 0;
  uint64_t critical_recovery_since_us = 0;
  uint64_t steady_recovery_since_us = 0;
  uint64_t low_water_events = 0;
  uint64_t refill_boost_entries = 0;
  uint64_t critical_guard_entries = 0;
  uint64_t packet_queue_empty_events = 0;
  bool packet_queue_was_empty = false;
  uint64_t min_playable_reserve_packets = std::numeric_limits<uint64_t>::max();
  bool refill_episode_open = false;
  uint64_t refill_episode_start_us = 0;
  uint64_t critical_guard_entered_us = 0;
  uint64_t max_refill_duration_us = 0;
  uint64_t progress_marker = 0;
  uint64_t progress_since_us = 0;
  std::string last_transition = "initial";
};

[[nodiscard]] const char* low_water_state_name(LowWaterState state);
void reset_low_water(LowWaterMachine& machine, uint64_t session_id, const std::string& reason);
// Appends a STATE line (to the audio worker's hot-path text) only when the
// state changed.
LowWaterDecision evaluate_low_water(LowWaterMachine& machine, const LowWaterInput& input, std::string& log);
[[nodiscard]] uint64_t low_water_events(LowWaterMachine& machine);
[[nodiscard]] uint64_t low_water_refill_boost_entries(LowWaterMachine& machine);
[[nodiscard]] uint64_t low_water_critical_guard_entries(LowWaterMachine& machine);
[[nodiscard]] uint64_t low_water_packet_queue_empty_events(LowWaterMachine& machine);
[[nodiscard]] uint64_t low_water_max_refill_duration_us(LowWaterMachine& machine);
// 0 while no reserve has been seen.
[[nodiscard]] uint64_t low_water_min_playable_reserve_packets(LowWaterMachine& machine);
