/*
 * Decides on each tick whether and how much source may be popped and how far the packet queue is
 * to be refilled. An evaluation measures the reserve, updates the counters, lets the handler for
 * the current state move the machine, and derives the limits from the resulting state. Tick
 * counters and timestamps kept in the machine carry the hysteresis from call to call, so moves
 * into and out of the guard and back to steady need several ticks as well as elapsed time. The
 * mutex is held for the whole evaluation, and a log line appears when the state changes.
 */
#include "fsm/low_water.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "fsm/machine_pattern.h"

namespace {
// Frames per packet; it converts between the DDR level in frames and the queue level in packets.
constexpr uint64_t kPacket = 352;
constexpr uint64_t kAdmissionLimitFrames = 2112;  // six packets
// Minimum time for confirming a critical reserve and also for confirming recovery from it.
constexpr uint64_t kHoldUs = 8000;
constexpr uint64_t kSteadyRecoveryUs = 16000;
// Applied twice: to the time spent in the guard and to the time since the progress marker last
// changed.
constexpr uint64_t kNoProgressUs = 120000;

// The flags overlap: a critical reserve is also low, and six_packets implies four_packets. A level
// may set none but low, such as one queued packet with two in DDR, which is neither critical nor
// enough for recovery.
struct Reserve {
  uint64_t playable = 0;  // P
  bool critical = false;
  bool low = false;
  bool four_packets = false;
  bool six_packets = false;
};

Reserve measure(const LowWaterInput& in) {
  Reserve r;
  // Integer division drops a partial packet: 1000 DDR frames and 1 queued packet give 2 + 1 = 3.
  r.playable = in.ddr_frames / kPacket + in.packet_queue_packets;
  r.critical = (in.packet_queue_packets == 0 && in.ddr_frames <= 2 * kPacket) || r.playable <= 2;
  // All three conditions must hold to avoid low. Two queued packets and 1056 DDR frames make
  // exactly 5 and pass, while five queued with 700 frames make 6 but are low because DDR holds
  // under three packets.
  r.low = !(in.packet_queue_packets >= 2 && in.ddr_frames >= 3 * kPacket && r.playable >= 5);
  r.four_packets = in.packet_queue_packets >= 1 && in.ddr_frames >= 2 * kPacket && r.playable >= 4;
  r.six_packets = in.packet_queue_packets >= 2 && in.ddr_frames >= 4 * kPacket && r.playable >= 6;
  return r;
}

// A timestamp later than now counts as no time passed; the plain unsigned subtraction would wrap
// to a huge value and satisfy every hold time.
uint64_t elapsed(uint64_t now, uint64_t since) { return now >= since ? now - since : 0; }

// Tests the level as it would be after one more packet: 1760 + 352 = 2112 is admitted, 1761 is
// not. In addition, at most one packet may be in flight.
bool admission_open(const LowWaterInput& in) {
  return in.queued_source_ddr_frames + kPacket <= kAdmissionLimitFrames && in.inflight_frames <= kPacket;
}

// Every helper below expects the caller to hold the machine's mutex.
void open_episode_locked(LowWaterMachine& m, uint64_t now) {
  // An open episode keeps its start time and is not counted again, so a refill that passes through
  // the guard and back is one low water event.
  if (m.refill_episode_open) return;
  m.refill_episode_open = true;
  m.refill_episode_start_us = now;
  ++m.low_water_events;
}

// The entry count rises on a change of state only, while the recovery counters restart on every
// call.
void enter_refill_boost_locked(LowWaterMachine& m, uint64_t now) {
  open_episode_locked(m, now);
  if (m.state != LowWaterState::RefillBoost) ++m.refill_boost_entries;
  m.state = LowWaterState::RefillBoost;
  m.steady_recovery_ticks = 0;
  m.critical_recovery_ticks = 0;
}

// Callers pass false when the refill was cut off by disabling or a controlled stop, so the maximum
// covers just episodes that ended in recovery. A start time of 0 means none was recorded.
void close_episode_locked(LowWaterMachine& m, uint64_t now, bool record_duration) {
  if (record_duration && m.refill_episode_open && m.refill_episode_start_us != 0 && now >= m.refill_episode_start_us) {
    m.max_refill_duration_us = std::max(m.max_refill_duration_us, now - m.refill_episode_start_us);
  }
  m.refill_episode_open = false;
  m.refill_episode_start_us = 0;
}

// with_steady governs the steady tick counter alone; the steady timestamp is cleared either way.
void clear_hysteresis_locked(LowWaterMachine& m, bool with_steady) {
  if (with_steady) m.steady_recovery_ticks = 0;
  m.critical_candidate_ticks = 0;
  m.critical_recovery_ticks = 0;
  m.critical_candidate_since_us = 0;
  m.critical_recovery_since_us = 0;
  m.steady_recovery_since_us = 0;
}

// The first critical tick boosts the refill at once but does not enter the guard. It counts as
// tick 1 of the confirmation that refill_critical_locked continues.
const char* critical_first_tick_locked(LowWaterMachine& m, uint64_t now) {
  m.critical_candidate_ticks = 1;
  m.critical_candidate_since_us = now;
  enter_refill_boost_locked(m, now);
  return "critical_candidate_refill_first_tick";
}

// Runs before the decision on every evaluation, even a disabled one, so the minimum also includes
// levels seen then and during priming.
void note_observations_locked(LowWaterMachine& m, const LowWaterInput& in, uint64_t playable) {
  m.min_playable_reserve_packets = std::min(m.min_playable_reserve_packets, playable);
  if (in.experiment_enabled && in.packet_queue_packets == 0) {
    // Counts the change to empty, not each empty tick: queue levels 0, 0, 3, 0 make two events.
    if (!m.packet_queue_was_empty) ++m.packet_queue_empty_events;
    m.packet_queue_was_empty = true;
  } else {
    m.packet_queue_was_empty = false;
  }
  // The timestamp moves only when the marker changes, so it tells how long progress has stood
  // still. Zero means the clock has not started, which the second branch handles for a marker that
  // is still at its reset value.
  if (in.progress_marker != m.progress_marker) {
    m.progress_marker = in.progress_marker;
    m.progress_since_us = in.now_us;
  } else if (m.progress_since_us == 0) {
    m.progress_since_us = in.now_us;
  }
}

// Serves the states without a handler of their own, in practice Disabled and Priming. Priming can
// interrupt a refill without closing its episode, so one may still be open here and is closed with
// its duration.
const char* from_quiet_locked(LowWaterMachine& m, const Reserve& r, uint64_t now) {
  if (r.critical) return critical_first_tick_locked(m, now);
  if (r.low) {
    m.critical_candidate_ticks = 0;
    enter_refill_boost_locked(m, now);
    return "low_water_refill_episode_start";
  }
  close_episode_locked(m, now, true);
  m.state = LowWaterState::Steady;
  return "prime_complete_steady_band";
}

// Low water starts a refill on a single tick; the waiting applies to the way back.
const char* from_steady_locked(LowWaterMachine& m, const Reserve& r, uint64_t now) {
  if (r.critical) return critical_first_tick_locked(m, now);
  m.critical_candidate_ticks = 0;
  if (r.low) {
    enter_refill_boost_locked(m, now);
    return "steady_low_water_enter_refill";
  }
  m.steady_recovery_ticks = 0;
  return "steady_band";
}

const char* refill_critical_locked(LowWaterMachine& m, uint64_t now) {
  if (m.critical_candidate_ticks == 0) m.critical_candidate_since_us = now;
  ++m.critical_candidate_ticks;
  m.steady_recovery_ticks = 0;
  m.steady_recovery_since_us = 0;
  // Both the count and the time must be met. With critical ticks at 0, 3000, 6000 and 9000 us the
  // first three stay in refill and the one at 9000 enters the guard.
  if (m.critical_candidate_ticks < 2 || elapsed(now, m.critical_candidate_since_us) < kHoldUs) {
    return "critical_candidate_refill_hold";
  }
  open_episode_locked(m, now);
  if (m.state != LowWaterState::CriticalGuard) {
    ++m.critical_guard_entries;
    m.critical_guard_entered_us = now;
  }
  m.state = LowWaterState::CriticalGuard;
  m.steady_recovery_ticks = 0;
  m.critical_recovery_ticks = 0;
  return "critical_two_consecutive_ticks";
}

// A tick that is not critical ends the confirmation streak, so critical ticks must be consecutive
// to reach the guard.
const char* from_refill_locked(LowWaterMachine& m, const Reserve& r, uint64_t now) {
  if (r.critical) return refill_critical_locked(m, now);
  m.critical_candidate_ticks = 0;
  m.critical_candidate_since_us = 0;
  // Leaving takes six packets although five already count as not low, which keeps a level near the
  // threshold from flipping between the two states. One tick below six restarts the count.
  if (!r.six_packets) {
    m.steady_recovery_ticks = 0;
    m.steady_recovery_since_us = 0;
    return "refill_hold_until_six_packet_reserve";
  }
  if (m.steady_recovery_ticks == 0) m.steady_recovery_since_us = now;
  ++m.steady_recovery_ticks;
  // Ticks at 0, 8000 and 16000 us recover on the third; faster ticks have to go on until 16000 us
  // have passed.
  if (m.steady_recovery_ticks < 3 || elapsed(now, m.steady_recovery_since_us) < kSteadyRecoveryUs) {
    return "steady_recovery_hysteresis";
  }
  close_episode_locked(m, now, true);
  m.state = LowWaterState::Steady;
  m.critical_guard_entered_us = 0;
  return "reserve_recovered_six_packets_three_ticks";
}

// Leads back to RefillBoost, not to Steady, and keeps the episode open, so the six-packet recovery
// still has to follow. Two ticks 8000 us apart are enough.
const char* guard_recovery_locked(LowWaterMachine& m, uint64_t now) {
  if (m.critical_recovery_ticks == 0) m.critical_recovery_since_us = now;
  ++m.critical_recovery_ticks;
  if (m.critical_recovery_ticks < 2 || elapsed(now, m.critical_recovery_since_us) < kHoldUs) {
    return "critical_recovery_hysteresis";
  }
  m.state = LowWaterState::RefillBoost;
  ++m.refill_boost_entries;
  m.critical_guard_entered_us = 0;
  m.steady_recovery_ticks = 0;
  m.critical_candidate_ticks = 0;
  m.critical_candidate_since_us = 0;
  m.critical_recovery_since_us = 0;
  return "critical_recovered_four_packets_two_ticks";
}

const char* from_guard_locked(LowWaterMachine& m, const Reserve& r, uint64_t now) {
  if (r.critical) {
    m.critical_recovery_ticks = 0;
    // Both clocks must run out. With the guard entered at 0 and the last progress at 50000 us, the
    // stop comes at 170000 us at the earliest.
    if (elapsed(now, m.critical_guard_entered_us) >= kNoProgressUs &&
        elapsed(now, m.progress_since_us) >= kNoProgressUs) {
      close_episode_locked(m, now, false);
      m.state = LowWaterState::ControlledStop;
      return "critical_reserve_no_progress_120ms";
    }
    return "critical_guard_hold_bounded_refill";
  }
  // Levels between critical and four packets fall through and restart the recovery count, without
  // counting towards a stop.
  if (r.four_packets) return guard_recovery_locked(m, now);
  m.critical_recovery_ticks = 0;
  m.critical_recovery_since_us = 0;
  return "critical_guard_wait_for_four_packet_reserve";
}

// The order of the checks sets their priority: disabling wins over a latched stop, and the latch
// wins over priming.
LowWaterDecision decide_locked(LowWaterMachine& m, const LowWaterInput& in, const Reserve& r) {
  LowWaterDecision d;
  if (!in.experiment_enabled) {
    close_episode_locked(m, in.now_us, false);
    m.state = LowWaterState::Disabled;
    clear_hysteresis_locked(m, false);
    d.source_pop_allowed = false;
    d.reason = "experiment_disabled_or_graceful_drain";
    return d;
  }
  // No reserve level leads out of this state; it ends through a disabled evaluation or a reset.
  if (m.state == LowWaterState::ControlledStop) {
    d.state = LowWaterState::ControlledStop;
    d.source_pop_allowed = false;
    d.controlled_stop = true;
    d.reason = "controlled_stop_latched";
    return d;
  }
  // Applies to a running refill or guard as well and drops their partial tick counts.
  if (!in.prime_complete) {
    m.state = LowWaterState::Priming;
    clear_hysteresis_locked(m, true);
    // The values are positional, so they depend on the order in which LowWaterDecision declares
    // its fields.
    d = {LowWaterState::Priming, 2,     2,
         admission_open(in),     false, "startup_prime_to_four_packet_ddr_plus_two_packet_queue"};
    return d;
  }
  switch (m.state) {
    case LowWaterState::Steady: d.reason = from_steady_locked(m, r, in.now_us); break;
    case LowWaterState::RefillBoost: d.reason = from_refill_locked(m, r, in.now_us); break;
    case LowWaterState::CriticalGuard: d.reason = from_guard_locked(m, r, in.now_us); break;
    default: d.reason = from_quiet_locked(m, r, in.now_us); break;
  }
  // Uses the state after the handler ran, so a boost takes effect on the tick that triggers it.
  const bool boosted = m.state == LowWaterState::RefillBoost || m.state == LowWaterState::CriticalGuard;
  d.state = m.state;
  d.source_pop_limit = boosted ? 2 : 1;
  d.packet_refill_target = boosted ? 4 : 2;
  // A boost raises the limit but does not bypass admission: with the DDR queue full or too much in
  // flight, popping stays off.
  d.source_pop_allowed = admission_open(in) && m.state != LowWaterState::ControlledStop;
  d.controlled_stop = m.state == LowWaterState::ControlledStop;
  return d;
}

// Expects the machine to hold the new state already, which is why the old name is passed in.
void append_state_line(std::string& log, const LowWaterMachine& m, const char* from, const LowWaterInput& in,
                       uint64_t playable, const LowWaterDecision& d) {
  log.append("duVUrav_RC1 EXPERIMENT30_LOW_WATER_STATE: session_id=").append(std::to_string(m.session_id));
  log.append(" from=").append(from).append(" to=").append(low_water_state_name(m.state));
  log.append(" ddr_frames=").append(std::to_string(in.ddr_frames));
  log.append(" packet_queue_packets=").append(std::to_string(in.packet_queue_packets));
  log.append(" playable_reserve_packets=").append(std::to_string(playable));
  log.append(" queued_source_ddr_frames=").append(std::to_string(in.queued_source_ddr_frames));
  log.append(" inflight_frames=").append(std::to_string(in.inflight_frames));
  log.append(" source_pop_limit=").append(std::to_string(d.source_pop_limit));
  log.append(" packet_refill_target=").append(std::to_string(d.packet_refill_target));
  log.append(" controlled_stop=").append(bool_text(d.controlled_stop));
  log.append(" reason=").append(d.reason).append("\n");
}

// Takes a pointer to member so that each counter getter shares one locked read. Two getter calls
// are two locks and may see different evaluations.
template <typename Field>
uint64_t read_locked(LowWaterMachine& m, Field field) {
  std::lock_guard<std::mutex> lock(m.mutex);
  return m.*field;
}
}  // namespace

const char* low_water_state_name(LowWaterState state) {
  static constexpr std::array<const char*, 6> kNames = {"Disabled",    "Priming",       "Steady",
                                                        "RefillBoost", "CriticalGuard", "ControlledStop"};
  return enum_name_from(kNames, state);
}

// The minimum starts at the largest value so that the first evaluation replaces it.
void reset_low_water(LowWaterMachine& machine, uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.session_id = session_id;
  machine.state = LowWaterState::Disabled;
  clear_hysteresis_locked(machine, true);
  machine.low_water_events = 0;
  machine.refill_boost_entries = 0;
  machine.critical_guard_entries = 0;
  machine.packet_queue_empty_events = 0;
  machine.packet_queue_was_empty = false;
  machine.min_playable_reserve_packets = std::numeric_limits<uint64_t>::max();
  machine.refill_episode_open = false;
  machine.refill_episode_start_us = 0;
  machine.critical_guard_entered_us = 0;
  machine.max_refill_duration_us = 0;
  machine.progress_marker = 0;
  machine.progress_since_us = 0;
  machine.last_transition = "reset:" + reason;
}

LowWaterDecision evaluate_low_water(LowWaterMachine& machine, const LowWaterInput& input, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  const LowWaterState previous = machine.state;
  const Reserve reserve = measure(input);
  // Must come before the decision, because the guard's stop test reads the progress timestamp
  // refreshed here.
  note_observations_locked(machine, input, reserve.playable);
  const LowWaterDecision decision = decide_locked(machine, input, reserve);
  // A tick that keeps its state returns its reason to the caller but leaves last_transition and
  // the log alone.
  if (machine.state != previous) {
    const char* from = low_water_state_name(previous);
    machine.last_transition = transition_text(from, low_water_state_name(machine.state), decision.reason);
    append_state_line(log, machine, from, input, reserve.playable, decision);
  }
  return decision;
}

uint64_t low_water_events(LowWaterMachine& machine) { return read_locked(machine, &LowWaterMachine::low_water_events); }
uint64_t low_water_refill_boost_entries(LowWaterMachine& machine) {
  return read_locked(machine, &LowWaterMachine::refill_boost_entries);
}
uint64_t low_water_critical_guard_entries(LowWaterMachine& machine) {
  return read_locked(machine, &LowWaterMachine::critical_guard_entries);
}
uint64_t low_water_packet_queue_empty_events(LowWaterMachine& machine) {
  return read_locked(machine, &LowWaterMachine::packet_queue_empty_events);
}
uint64_t low_water_max_refill_duration_us(LowWaterMachine& machine) {
  return read_locked(machine, &LowWaterMachine::max_refill_duration_us);
}
uint64_t low_water_min_playable_reserve_packets(LowWaterMachine& machine) {
  const uint64_t value = read_locked(machine, &LowWaterMachine::min_playable_reserve_packets);
  // Reports 0 when nothing was evaluated since the reset, the same value as for a reserve that
  // really ran empty.
  return value == std::numeric_limits<uint64_t>::max() ? 0 : value;
}
