/*
 * Keeps the progress record of one cold start and renders it as log lines and a snapshot. A run
 * begins with a reset that stores the session id, after which the attempt counters are set and the
 * state is forced from step to step. Forcing checks no predecessor, so the order of the steps
 * rests with the caller. A recorded failure outlives later forced states and is cleared by the
 * next reset. The name lookups take no lock, which lets the functions that already hold the mutex
 * call them.
 */
#include "fsm/cold_start.h"

#include <array>

#include "core/env.h"
#include "core/text.h"
#include "fsm/machine_pattern.h"

namespace {
// Entries stand in the order of the ColdStartState values 0 to 17, so a state added to the enum
// needs its name at the same position here.
constexpr std::array<const char*, 18> kStateNames = {
    "Idle",          "EndpointSelected",  "TcpConnecting", "TcpConnected",      "InfoRequested",      "InfoReady",
    "HkpPairM1Sent", "HkpPairM2Received", "HkpPairM3Sent", "HkpPairM4Verified", "ControlCipherReady", "ColdStartSettle",
    "Setup1Flow",    "Setup2RecordFlow",  "StreamReady",   "Retrying",          "Exhausted",          "Failed"};
constexpr std::array<const char*, 13> kFailureNames = {
    "None",          "EndpointMissing",   "TcpConnectFail",   "GetInfoFail",   "PairSetupFail",  "ControlCipherFail",
    "Setup1Timeout", "Setup1BadResponse", "EventConnectFail", "Setup2Timeout", "Setup2BadPorts", "RecordFail",
    "RetryExhausted"};
}  // namespace

const char* cold_start_state_name(ColdStartState state) { return enum_name_from(kStateNames, state); }
const char* cold_start_failure_name(ColdStartFailure failure) { return enum_name_from(kFailureNames, failure); }

// Zeroes both attempt counters as well, so set_cold_start_attempt has to run after the reset, not
// before it.
void reset_cold_start(ColdStartMachine& machine, uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.state = ColdStartState::Idle;
  machine.failure = ColdStartFailure::None;
  machine.session_id = session_id;
  machine.attempt = 0;
  machine.max_attempts = 0;
  machine.destroy_control_session = false;
  machine.last_transition = "reset:" + reason;
  machine.last_error.clear();
}

// Leaves failure, last_error and destroy_control_session as they are: a state forced after a
// failed attempt still shows that failure in the snapshot.
bool force_cold_start(ColdStartMachine& machine, ColdStartState next, const std::string& op, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  // The old name has to be taken before the state is overwritten, or from and to would be equal.
  const char* from = cold_start_state_name(machine.state);
  const char* to = cold_start_state_name(next);
  machine.state = next;
  machine.last_transition = transition_text(from, to, "force:" + op);
  log.append(kMachineLinePrefix).append("WIP016H4_COLD_BOOTSTRAP_FORCE: ").append(session_head(machine.session_id));
  log.append("op=").append(op).append(" from=").append(from).append(" to=").append(to).append("\n");
  return true;
}

// The constant false lets a caller record the failure and return it in one statement.
// retry_follows changes just the log suffix; the machine ends up the same either way.
bool fail_cold_start(ColdStartMachine& machine, ColdStartFailure failure, const std::string& detail, std::string& log,
                     bool retry_follows) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.failure = failure;
  machine.destroy_control_session = true;
  // RetryExhausted ends in Exhausted, while for example TcpConnectFail ends in Failed.
  machine.state = failure == ColdStartFailure::RetryExhausted ? ColdStartState::Exhausted : ColdStartState::Failed;
  machine.last_error = detail;
  machine.last_transition = std::string("fail:") + cold_start_failure_name(failure);
  append_fail_line(log, "WIP016H4_COLD_BOOTSTRAP", session_head(machine.session_id), cold_start_failure_name(failure),
                   detail, retry_follows ? " destroy_control_session=true next=fresh_session_retry"
                                         : " destroy_control_session=true next=none");
  return false;
}

// Stores the pair under one lock so that a snapshot cannot mix an old attempt with a new maximum.
// The values are not compared with each other.
void set_cold_start_attempt(ColdStartMachine& machine, uint32_t attempt, uint32_t max_attempts) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.attempt = attempt;
  machine.max_attempts = max_attempts;
}

// Attempt 2 of 3 is printed as attempt=2/3, and 0/0 means no attempt was set since the reset.
std::string format_cold_start_snapshot(ColdStartMachine& machine, const std::string& prefix) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  std::string out = prefix + ": session_id=" + std::to_string(machine.session_id);
  out.append(" state=").append(cold_start_state_name(machine.state));
  out.append(" failure=").append(cold_start_failure_name(machine.failure));
  out.append(" attempt=")
      .append(std::to_string(machine.attempt))
      .append("/")
      .append(std::to_string(machine.max_attempts));
  out.append(" destroy_control_session=").append(bool_text(machine.destroy_control_session));
  append_last_fields(out, machine.last_transition, machine.last_error);
  return out;
}

// The answer holds for the moment of the read; the state may move on right after it.
bool is_cold_start_stream_ready(ColdStartMachine& machine) {
  return get_machine_state(machine) == ColdStartState::StreamReady;
}

// The arguments after each name are default, minimum and maximum. With upper bounds of 8 and 5000
// the values fit the 32-bit fields.
ColdStartSettings read_cold_start_settings() {
  ColdStartSettings settings;
  settings.connect_attempts = static_cast<uint32_t>(env_u64("DUVURAV_WIP016H3_COLD_START_CONNECT_ATTEMPTS", 3, 1, 8));
  settings.retry_delay_ms = static_cast<uint32_t>(env_u64("DUVURAV_WIP016H3_COLD_START_RETRY_DELAY_MS", 650, 0, 5000));
  settings.setup_record_attempts =
      static_cast<uint32_t>(env_u64("DUVURAV_WIP016H3_COLD_START_SETUP_RECORD_ATTEMPTS", 3, 1, 8));
  return settings;
}
