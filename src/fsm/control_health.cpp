/*
 * Classifies control channel health by feeding events through one transition function. Each event
 * updates the streaks it concerns and yields the next state, which is then logged and stored under
 * the same lock. Timeouts are graded by their streak, socket and event channel errors go straight
 * to ControlDead, and a good feedback restores ControlHealthy from whatever state came before.
 * Whether a rebuild is required is derived from the state on demand and not stored.
 */
#include "fsm/control_health.h"

#include <array>

#include "core/text.h"
#include "fsm/machine_pattern.h"

namespace {
// Both name tables follow the numeric order of their enums and must be extended together with
// them.
constexpr std::array<const char*, 8> kStateNames = {"Parked",       "ControlHealthy",  "FeedbackMiss1",
                                                    "FeedbackWeak", "ControlDegraded", "ControlSuspect",
                                                    "ControlDead",  "RebuildRequired"};
constexpr std::array<const char*, 7> kEventNames = {
    "FeedbackOk", "FeedbackTimeout", "TcpSocketError", "EventChannelDead", "RtspSemanticError", "RtpStillFlowing",
    "Stop"};

// ControlDead counts too, so a single socket error already reports a rebuild as required.
bool rebuild_state(ControlHealthState state) {
  return state == ControlHealthState::ControlDead || state == ControlHealthState::RebuildRequired;
}

// Streak 1 gives FeedbackMiss1, 2 FeedbackWeak, 3 and 4 ControlDegraded, 5 and 6 ControlSuspect,
// and 7 or more RebuildRequired. The caller increments first, so the first timeout arrives here as
// 1.
ControlHealthState state_for_miss_streak(uint32_t misses) {
  if (misses <= 1) return ControlHealthState::FeedbackMiss1;
  if (misses == 2) return ControlHealthState::FeedbackWeak;
  if (misses <= 4) return ControlHealthState::ControlDegraded;
  if (misses <= 6) return ControlHealthState::ControlSuspect;
  return ControlHealthState::RebuildRequired;
}

// Caller holds the machine's mutex.
ControlHealthState next_state_locked(ControlHealthMachine& machine, ControlHealthEvent event) {
  const ControlHealthState previous = machine.state;
  switch (event) {
    // Success clears both streaks, so the next timeout starts again at FeedbackMiss1.
    case ControlHealthEvent::FeedbackOk:
      machine.feedback_miss_streak = 0;
      machine.semantic_error_streak = 0;
      return ControlHealthState::ControlHealthy;
    // The new state depends on the streak alone, not on the state before.
    case ControlHealthEvent::FeedbackTimeout: return state_for_miss_streak(++machine.feedback_miss_streak);
    case ControlHealthEvent::TcpSocketError:
    case ControlHealthEvent::EventChannelDead: return ControlHealthState::ControlDead;
    case ControlHealthEvent::RtspSemanticError:
      // The first semantic error gives ControlSuspect and the second RebuildRequired. Timeouts in
      // between do not break this streak; a good feedback, Stop or a reset does.
      return ++machine.semantic_error_streak >= 2 ? ControlHealthState::RebuildRequired
                                                  : ControlHealthState::ControlSuspect;
    // Changes the state but not the streak. After one timeout this event moves FeedbackMiss1 to
    // FeedbackWeak with the streak still 1; the next timeout makes it 2, which is FeedbackWeak
    // again.
    case ControlHealthEvent::RtpStillFlowing:
      return previous == ControlHealthState::FeedbackMiss1 ? ControlHealthState::FeedbackWeak : previous;
    case ControlHealthEvent::Stop:
      machine.feedback_miss_streak = 0;
      machine.semantic_error_streak = 0;
      return ControlHealthState::Parked;
  }
  // Reached just for a value outside the enum, which leaves the state unchanged.
  return previous;
}
}  // namespace

const char* control_health_state_name(ControlHealthState state) { return enum_name_from(kStateNames, state); }
const char* control_health_event_name(ControlHealthEvent event) { return enum_name_from(kEventNames, event); }

// Parked with both streaks at zero is also what the Stop event produces, but here the session id
// is replaced as well.
void reset_control_health(ControlHealthMachine& machine, uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.state = ControlHealthState::Parked;
  machine.session_id = session_id;
  machine.feedback_miss_streak = 0;
  machine.semantic_error_streak = 0;
  machine.last_transition = "reset:" + reason;
}

// Writes a line for every event, even when from and to are the same. The old name is read before
// the transition, and the streaks are printed with their values after it.
void apply_control_health_event(ControlHealthMachine& machine, ControlHealthEvent event, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  const char* from = control_health_state_name(machine.state);
  machine.state = next_state_locked(machine, event);
  const char* to = control_health_state_name(machine.state);
  const char* event_name = control_health_event_name(event);
  machine.last_transition = transition_text(from, to, event_name);
  log.append(kMachineLinePrefix)
      .append("WIP016H4_CONTROL_HEALTH_TRANSITION: ")
      .append(session_head(machine.session_id));
  log.append("event=").append(event_name).append(" from=").append(from).append(" to=").append(to);
  log.append(" feedback_miss_streak=").append(std::to_string(machine.feedback_miss_streak));
  log.append(" semantic_error_streak=").append(std::to_string(machine.semantic_error_streak));
  log.append(" rebuild_required=").append(bool_text(rebuild_state(machine.state))).append("\n");
}

// Takes the state through the locking getter and classifies the copy, so no lock is held during
// the test.
bool is_control_health_rebuild_required(ControlHealthMachine& machine) {
  return rebuild_state(get_machine_state(machine));
}

// Uses the same state test as the log line, so both report the same rebuild flag for the same
// state.
std::string format_control_health_snapshot(ControlHealthMachine& machine, const std::string& prefix) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  std::string out = prefix + ": session_id=" + std::to_string(machine.session_id);
  out.append(" state=").append(control_health_state_name(machine.state));
  out.append(" feedback_miss_streak=").append(std::to_string(machine.feedback_miss_streak));
  out.append(" semantic_error_streak=").append(std::to_string(machine.semantic_error_streak));
  out.append(" rebuild_required=").append(bool_text(rebuild_state(machine.state)));
  out.append(" last_transition=").append(machine.last_transition);
  return out;
}
