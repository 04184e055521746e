/*
 * Follows the SETUP1 exchange and the event channel connect, and answers whether SETUP2 may be
 * sent. The answer is derived from the state on every request and is not stored, so a step to
 * Failed or a reset withdraws it at once. The caller drives the machine with a reset, then
 * transitions, storing the event port along the way. The port is reported in logs and snapshots
 * but does not decide the answer.
 */
#include "fsm/setup1_event.h"

#include <array>

#include "core/text.h"
#include "fsm/machine_pattern.h"

namespace {
// Kept in enum order, where EventReady is value 9 and so the tenth text. The order matters because
// the names are looked up by state value.
constexpr std::array<const char*, 13> kStateNames = {"Idle",
                                                     "Setup1RequestBuilt",
                                                     "Setup1EncryptedSent",
                                                     "Setup1ResponseRead",
                                                     "Setup1Status200",
                                                     "Setup1BplistParsed",
                                                     "Setup1EventPortExtracted",
                                                     "EventTcpConnecting",
                                                     "EventTcpConnected",
                                                     "EventReady",
                                                     "Setup2Allowed",
                                                     "Complete",
                                                     "Failed"};
constexpr std::array<const char*, 8> kFailureNames = {"None",   "BuildFail", "SendFail",         "Timeout",
                                                      "Non200", "BadBplist", "MissingEventPort", "EventConnectFail"};

// Takes a bare state rather than the machine, so the snapshot can use it while holding the mutex.
// EventReady is not enough: value 9 gives false, Setup2Allowed gives true, and Failed gives false
// although its number, 12, is the highest. A numeric "at least" test would therefore be wrong.
bool setup2_allowed(Setup1EventState state) {
  return state == Setup1EventState::Setup2Allowed || state == Setup1EventState::Complete;
}
}  // namespace

const char* setup1_event_state_name(Setup1EventState state) { return enum_name_from(kStateNames, state); }
const char* setup1_event_failure_name(Setup1EventFailure failure) { return enum_name_from(kFailureNames, failure); }

void reset_setup1_event(Setup1EventMachine& machine, uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.state = Setup1EventState::Idle;
  machine.failure = Setup1EventFailure::None;
  machine.session_id = session_id;
  // Zero stands for no port yet, so a port from an earlier run cannot show up in the lines of the
  // new one.
  machine.event_port = 0;
  machine.last_transition = "reset:" + reason;
  machine.last_error.clear();
}

bool transition_setup1_event(Setup1EventMachine& machine, Setup1EventState expected, Setup1EventState next,
                             const std::string& op, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  const std::string head = session_head(machine.session_id);
  auto keys = [&](Setup1EventState) {
    // The port is read when the keys are built, so store it before the transition that should
    // report it; otherwise the line shows event_port=0 after a reset.
    return TransitionKeys{head, " event_port=" + std::to_string(machine.event_port)};
  };
  return checked_transition_locked<Setup1EventState>({machine.state, machine.last_transition, machine.last_error},
                                                     {expected, next, op}, "WIP016H4_SETUP1_EVENT_SETUP2",
                                                     setup1_event_state_name, keys, head, log);
}

bool fail_setup1_event(Setup1EventMachine& machine, Setup1EventFailure failure, const std::string& detail,
                       std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.failure = failure;
  // Moving to Failed is what closes the gate. The event port is left in place, so a snapshot taken
  // afterwards still shows how far the run had come.
  machine.state = Setup1EventState::Failed;
  machine.last_error = detail;
  machine.last_transition = std::string("fail:") + setup1_event_failure_name(failure);
  append_fail_line(log, "WIP016H4_SETUP1_EVENT_SETUP2", session_head(machine.session_id),
                   setup1_event_failure_name(failure), detail, " setup2_allowed=false");
  return false;
}

void set_setup1_event_port(Setup1EventMachine& machine, uint16_t port) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.event_port = port;
}

// The answer describes the state at the time of the call and holds no lock afterwards. A later
// reset or failure makes it out of date, so ask again right before relying on it.
bool is_setup1_event_setup2_allowed(Setup1EventMachine& machine) { return setup2_allowed(get_machine_state(machine)); }

std::string format_setup1_event_snapshot(Setup1EventMachine& machine, const std::string& prefix) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  std::string out = prefix + ": session_id=" + std::to_string(machine.session_id);
  out.append(" state=").append(setup1_event_state_name(machine.state));
  out.append(" failure=").append(setup1_event_failure_name(machine.failure));
  out.append(" event_port=").append(std::to_string(machine.event_port));
  // Uses the same rule as the gate query, on the state already printed above, so the two fields of
  // one snapshot cannot contradict each other.
  out.append(" setup2_allowed=").append(bool_text(setup2_allowed(machine.state)));
  append_last_fields(out, machine.last_transition, machine.last_error);
  return out;
}
