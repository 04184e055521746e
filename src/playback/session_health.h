#pragma once
// The per-session health record of the playback worker, with its own mutex.
// Stand-in with the final names: the playback worker fills it, the session
// health report reads a copy.
#include <cstdint>
#include <mutex>
#include <string>

#include "core/transport_chain_proof.h"

enum class SessionHealthState : int32_t {
  Parked = 0,
  Arming = 1,
  Priming = 2,
  AcceleratedPreroll = 3,
  Running = 4,
  Draining = 5,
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

// A copy without a mutex, as the session health report reads it.
struct SessionHealthSnapshot {
  SessionHealthState state = SessionHealthState::Parked;
  uint64_t session_id = 0;
  std::string receiver;
  TransportChainProof proof;
};

// "Parked" .. "Faulted"; "Unknown" for any other value.
[[nodiscard]] const char* session_health_state_name(SessionHealthState state);
[[nodiscard]] SessionHealthSnapshot snapshot_session_health(SessionHealthRecord& record);
void store_session_chain_proof(SessionHealthRecord& record, const TransportChainProof& proof);
