/*
 * Keeps the phase, receiver and chain proof of one playback session behind a mutex. Arming starts
 * a session's entry, the setters move the phase on, and readers take a snapshot that can be
 * formatted without the lock. No setter checks the previous phase, so a sensible order is up to
 * the caller.
 */
#include "playback/health/session_health.h"

#include <array>

#include "core/build_info.h"
#include "fsm/machine_pattern.h"

namespace {

void set_state(SessionHealthRecord& record, SessionHealthState state) {
  std::lock_guard<std::mutex> lock(record.mutex);
  record.state = state;
}

}  // namespace

const char* session_health_state_name(SessionHealthState state) {
  // Looked up by position, so the names must stay in the order of the enum values 0 to 7.
  static constexpr std::array<const char*, 8> kNames = {"Parked",  "Arming",   "Priming",      "AcceleratedPreroll",
                                                        "Running", "Draining", "GracefulPark", "Faulted"};
  return enum_name_from(kNames, state);
}

void arm_session_health(SessionHealthRecord& record, uint64_t session_id, const ReceiverRecord& receiver) {
  // Formatted before locking, so the mutex covers only the assignments.
  std::string line = format_receiver_record(receiver);
  std::lock_guard<std::mutex> lock(record.mutex);
  record.state = SessionHealthState::Arming;
  record.session_id = session_id;
  record.receiver = std::move(line);
  record.proof = init_transport_chain_proof();
}

void set_session_health_priming(SessionHealthRecord& record) { set_state(record, SessionHealthState::Priming); }

void set_session_health_accelerated_preroll(SessionHealthRecord& record) {
  set_state(record, SessionHealthState::AcceleratedPreroll);
}

void set_session_health_running(SessionHealthRecord& record) { set_state(record, SessionHealthState::Running); }

void set_session_health_graceful_park(SessionHealthRecord& record) {
  set_state(record, SessionHealthState::GracefulPark);
}

void set_session_health_faulted(SessionHealthRecord& record, const std::string& reason) {
  // State and reason change under one lock, so no holder of the mutex finds Faulted with the
  // previous reason.
  std::lock_guard<std::mutex> lock(record.mutex);
  record.state = SessionHealthState::Faulted;
  record.fault_reason = reason;
}

void store_session_chain_proof(SessionHealthRecord& record, const TransportChainProof& proof) {
  std::lock_guard<std::mutex> lock(record.mutex);
  record.proof = proof;
}

SessionHealthSnapshot snapshot_session_health(SessionHealthRecord& record) {
  std::lock_guard<std::mutex> lock(record.mutex);
  // The copy is complete before the guard releases the mutex, so its fields belong together.
  return SessionHealthSnapshot{record.state, record.session_id, record.receiver, record.proof};
}

std::string format_session_health_report(const SessionHealthSnapshot& health, const std::string& prefix) {
  std::string out = prefix + ": " + build_fields();
  out.append(" session_id=").append(std::to_string(health.session_id));
  out.append(" state=").append(session_health_state_name(health.state));
  out.append(" receiver=").append(health.receiver);
  out.append(" ").append(format_readiness_flags(readiness_flags_of(health.proof)));
  return out;
}
