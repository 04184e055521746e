#pragma once
// The per-session health record of the playback worker, with its own mutex.
// The worker thread is its only writer; every operation holds the mutex for
// its whole body so that a snapshot taken elsewhere is consistent.
#include <cstdint>
#include <mutex>
#include <string>

#include "core/transport_chain_proof.h"
#include "net/receiver_records.h"

enum class SessionHealthState : int32_t {
  Parked = 0,
  Arming = 1,
  Priming = 2,
  AcceleratedPreroll = 3,
  Running = 4,
  Draining = 5,  // named for the report; nothing sets it
  GracefulPark = 6,
  Faulted = 7,
};

struct SessionHealthRecord {
  std::mutex mutex;  // guards every field below
  SessionHealthState state = SessionHealthState::Parked;
  uint64_t session_id = 0;
  std::string receiver;
  TransportChainProof proof;
  std::string fault_reason;
};

// A copy without a mutex (and without the fault reason), as the session
// health report reads it.
struct SessionHealthSnapshot {
  SessionHealthState state = SessionHealthState::Parked;
  uint64_t session_id = 0;
  std::string receiver;
  TransportChainProof proof;
};

// "Parked" .. "Faulted"; "Unknown" for any other value.
[[nodiscard]] const char* session_health_state_name(SessionHealthState state);

// Arming: session id, receiver line, an empty proof; the fault reason stays.
void arm_session_health(SessionHealthRecord& record, uint64_t session_id, const ReceiverRecord& receiver);
void set_session_health_priming(SessionHealthRecord& record);
void set_session_health_accelerated_preroll(SessionHealthRecord& record);
void set_session_health_running(SessionHealthRecord& record);
void set_session_health_graceful_park(SessionHealthRecord& record);
void set_session_health_faulted(SessionHealthRecord& record, const std::string& reason);
void store_session_chain_proof(SessionHealthRecord& record, const TransportChainProof& proof);
[[nodiscard]] SessionHealthSnapshot snapshot_session_health(SessionHealthRecord& record);
// "<prefix>: <build fields> session_id=.. state=.. receiver=.. <readiness flags>"
// of a snapshot; no line feed, no lock.
[[nodiscard]] std::string format_session_health_report(const SessionHealthSnapshot& health, const std::string& prefix);
