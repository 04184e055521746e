/*
 * Tracks one event channel and derives from it whether SETUP2 may go ahead. A reset chooses the
 * starting state from the required flag, later steps go through the shared checked transition with
 * an expected state, and a failure moves to Dead without such a check. Readiness is computed from
 * the flag and the state each time instead of being stored, so the gate, the transition line and
 * the snapshot share one rule.
 */
#include "fsm/event_channel.h"

#include <array>

#include "core/text.h"
#include "fsm/machine_pattern.h"

namespace {
// Indexes match the enum values, as do those of the failure table below.
constexpr std::array<const char*, 7> kStateNames = {"NotRequired", "Connecting", "Connected", "EncryptedReady",
                                                    "Alive",       "Weak",       "Dead"};
constexpr std::array<const char*, 6> kFailureNames = {"None",          "ConnectFail",  "EncryptFail",
                                                      "KeepaliveFail", "ClosedByPeer", "Timeout"};

// A channel that is not required passes in every state, even Dead. A required one is held back in
// Connecting, Weak and Dead.
bool ready_for_setup2(bool required, EventChannelState state) {
  return !required || state == EventChannelState::Connected || state == EventChannelState::EncryptedReady ||
         state == EventChannelState::Alive;
}
}  // namespace

const char* event_channel_state_name(EventChannelState state) { return enum_name_from(kStateNames, state); }
const char* event_channel_failure_name(EventChannelFailure failure) { return enum_name_from(kFailureNames, failure); }

// Stores the required flag for the whole run; neither transitions nor failures change it. An
// earlier failure and its text are dropped here.
void reset_event_channel(EventChannelMachine& machine, uint64_t session_id, bool required, const std::string& reason) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.session_id = session_id;
  machine.required = required;
  machine.failure = EventChannelFailure::None;
  machine.state = required ? EventChannelState::Connecting : EventChannelState::NotRequired;
  machine.last_transition = "reset:" + reason;
  machine.last_error.clear();
}

// The helper works on the machine's fields with the mutex already held, so the lock is taken here
// and spans the whole call.
bool transition_event_channel(EventChannelMachine& machine, EventChannelState expected, EventChannelState next,
                              const std::string& op, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  const std::string head = session_head(machine.session_id);
  // Readiness is computed for the state passed in, not for machine.state, so the line can describe
  // a target. For a required channel, Connected gives ready and Weak gives not ready.
  auto keys = [&](EventChannelState to) {
    return TransitionKeys{head, std::string(" required=") + bool_text(machine.required) +
                                    " ready_for_setup2=" + bool_text(ready_for_setup2(machine.required, to))};
  };
  return checked_transition_locked<EventChannelState>({machine.state, machine.last_transition, machine.last_error},
                                                      {expected, next, op}, "WIP016H4_EVENT_CHANNEL",
                                                      event_channel_state_name, keys, head, log);
}

// Returns false so that a caller can pass the failure on directly. The failure stays recorded
// until the next reset.
bool fail_event_channel(EventChannelMachine& machine, EventChannelFailure failure, const std::string& detail,
                        std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.failure = failure;
  machine.state = EventChannelState::Dead;
  machine.last_error = detail;
  machine.last_transition = std::string("fail:") + event_channel_failure_name(failure);
  // In Dead the readiness rule reduces to the channel not being required, hence the plain negation
  // here.
  append_fail_line(log, "WIP016H4_EVENT_CHANNEL", session_head(machine.session_id), event_channel_failure_name(failure),
                   detail, std::string(" ready_for_setup2=") + bool_text(!machine.required));
  return false;
}

// Reads the flag and the state under one lock, since a reset between two separate reads could pair
// values from different runs.
bool is_event_channel_ready_for_setup2(EventChannelMachine& machine) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  return ready_for_setup2(machine.required, machine.state);
}

// The whole text is built under the lock, so the printed state and readiness belong together.
std::string format_event_channel_snapshot(EventChannelMachine& machine, const std::string& prefix) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  std::string out = prefix + ": session_id=" + std::to_string(machine.session_id);
  out.append(" state=").append(event_channel_state_name(machine.state));
  out.append(" failure=").append(event_channel_failure_name(machine.failure));
  out.append(" required=").append(bool_text(machine.required));
  out.append(" ready_for_setup2=").append(bool_text(ready_for_setup2(machine.required, machine.state)));
  append_last_fields(out, machine.last_transition, machine.last_error);
  return out;
}
