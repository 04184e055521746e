/*
 * Keeps two independent state records, one for choosing a receiver and one for using it over the
 * network, each guarded by its own mutex. A reset starts a run. Guarded transitions then hand the
 * stored state and the caller's expected state to the shared check, while two unconditional steps
 * mark the record stale or failed whatever state it is in. Transitions and unconditional steps
 * receive the caller's log string; resets take none and leave no line.
 */
#include "fsm/receiver_machines.h"

#include <array>

#include "fsm/machine_pattern.h"

namespace {
// The entries follow the enum values, so EndpointFresh, value 8, is the ninth text. A new state
// needs its name at the same position here.
constexpr std::array<const char*, 12> kSelectionNames = {
    "DiscoveryIdle",  "Browsing",         "AirPlayFound",  "RaopFound",     "CompanionFound",  "MergedPhysicalDevice",
    "EndpointRanked", "EndpointSelected", "EndpointFresh", "EndpointStale", "RefreshRequired", "Failed"};
constexpr std::array<const char*, 9> kNetworkNames = {
    "Idle", "Refreshing", "Fresh", "EndpointBound", "Pairing", "SetupRecord", "Streaming", "Invalidated", "Failed"};
}  // namespace

const char* bonjour_selection_state_name(BonjourSelectionState state) { return enum_name_from(kSelectionNames, state); }

const char* receiver_network_state_name(ReceiverNetworkState state) { return enum_name_from(kNetworkNames, state); }

void reset_bonjour_selection(BonjourSelectionMachine& machine, const std::string& reason) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.state = BonjourSelectionState::DiscoveryIdle;
  machine.last_transition = "reset:" + reason;
  machine.last_error.clear();
}

bool transition_bonjour_selection(BonjourSelectionMachine& machine, BonjourSelectionState expected,
                                  BonjourSelectionState next, const std::string& op, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  // The flag depends on the target state alone: a step to EndpointFresh gives endpoint_fresh=true,
  // and a step to any other state gives false.
  auto keys = [](BonjourSelectionState to) {
    return TransitionKeys{
        "", std::string(" endpoint_fresh=") + (to == BonjourSelectionState::EndpointFresh ? "true" : "false")};
  };
  return checked_transition_locked<BonjourSelectionState>({machine.state, machine.last_transition, machine.last_error},
                                                          {expected, next, op}, "WIP016H4_BONJOUR_SELECTION",
                                                          bonjour_selection_state_name, keys, "", log);
}

void mark_bonjour_endpoint_stale(BonjourSelectionMachine& machine, const std::string& reason, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  // The old name must be taken before the state is overwritten. Taken later, both last_transition
  // and the log line would give EndpointStale as the origin.
  const char* from = bonjour_selection_state_name(machine.state);
  machine.state = BonjourSelectionState::EndpointStale;
  machine.last_error = reason;
  machine.last_transition = transition_text(from, "EndpointStale", reason);
  log.append(kMachineLinePrefix).append("WIP016H4_BONJOUR_ENDPOINT_STALE: from=").append(from);
  log.append(" why=").append(quoted(reason)).append(" refresh_required=true\n");
}

void reset_receiver_network(ReceiverNetworkMachine& machine, uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.state = ReceiverNetworkState::Idle;
  machine.session_id = session_id;
  machine.last_transition = "reset:" + reason;
  machine.last_error.clear();
}

bool transition_receiver_network(ReceiverNetworkMachine& machine, ReceiverNetworkState expected,
                                 ReceiverNetworkState next, const std::string& op, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  // Goes to the shared check twice, inside the keys and as the separate reject head, so both carry
  // the same session id. The target state plays no part in these keys.
  const std::string head = session_head(machine.session_id);
  auto keys = [&head](ReceiverNetworkState) { return TransitionKeys{head, ""}; };
  return checked_transition_locked<ReceiverNetworkState>({machine.state, machine.last_transition, machine.last_error},
                                                         {expected, next, op}, "RC3A_RECEIVER_NETWORK_FSM",
                                                         receiver_network_state_name, keys, head, log);
}

// Leaves session_id alone, so the line still names the session that failed: session 7 failing in
// Pairing logs session_id=7 from=Pairing.
void fail_receiver_network(ReceiverNetworkMachine& machine, const std::string& reason, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  const char* from = receiver_network_state_name(machine.state);
  machine.state = ReceiverNetworkState::Failed;
  machine.last_error = reason;
  machine.last_transition = transition_text(from, "Failed", reason);
  log.append(kMachineLinePrefix).append("RC3A_RECEIVER_NETWORK_FSM_FAILED: ").append(session_head(machine.session_id));
  log.append("from=").append(from).append(" why=").append(quoted(reason)).append("\n");
}
