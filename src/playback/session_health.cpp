/*
 * Gives health states their names and moves data in and out of the shared record under its mutex,
 * so a snapshot's fields all belong to one moment.
 */
#include "playback/session_health.h"

#include <array>

#include "fsm/machine_pattern.h"

const char* session_health_state_name(SessionHealthState state) {
  // Indexed by the enum's value, so the order must follow SessionHealthState: Draining is 5, the
  // sixth name.
  static constexpr std::array<const char*, 8> kNames = {"Parked",  "Arming",   "Priming",      "AcceleratedPreroll",
                                                        "Running", "Draining", "GracefulPark", "Faulted"};
  return enum_name_from(kNames, state);
}

SessionHealthSnapshot snapshot_session_health(SessionHealthRecord& record) {
  std::lock_guard<std::mutex> lock(record.mutex);
  // fault_reason stays behind; the snapshot has no field for it.
  return SessionHealthSnapshot{record.state, record.session_id, record.receiver, record.proof};
}

void store_session_chain_proof(SessionHealthRecord& record, const TransportChainProof& proof) {
  std::lock_guard<std::mutex> lock(record.mutex);
  record.proof = proof;
}
