#pragma once
// The cold-start machine: cold connect, pairing and SETUP/RECORD progress of one
// playback session. Its StreamReady state is one of the two conditions for RTP.
// Driven by the playback worker thread only; every operation holds the mutex.
#include <cstdint>
#include <mutex>
#include <string>

#include "fsm/machine_pattern.h"

enum class ColdStartState : int32_t {
  Idle = 0,
  EndpointSelected = 1,
  TcpConnecting = 2,
  TcpConnected = 3,
  InfoRequested = 4,
  InfoReady = 5,
  HkpPairM1Sent = 6,
  HkpPairM2Received = 7,
  HkpPairM3Sent = 8,
  HkpPairM4Verified = 9,
  ControlCipherReady = 10,
  ColdStartSettle = 11,
  Setup1Flow = 12,
  Setup2RecordFlow = 13,
  StreamReady = 14,
  Retrying = 15,
  Exhausted = 16,
  Failed = 17,
};

enum class ColdStartFailure : int32_t {
  None = 0,
  EndpointMissing = 1,
  TcpConnectFail = 2,
  GetInfoFail = 3,
  PairSetupFail = 4,
  ControlCipherFail = 5,
  Setup1Timeout = 6,
  Setup1BadResponse = 7,
  EventConnectFail = 8,
  Setup2Timeout = 9,
  Setup2BadPorts = 10,
  RecordFail = 11,
  RetryExhausted = 12,
};

struct ColdStartMachine {
  std::mutex mutex;
  ColdStartState state = ColdStartState::Idle;
  ColdStartFailure failure = ColdStartFailure::None;
  uint64_t session_id = 0;
  uint32_t attempt = 0;
  uint32_t max_attempts = 0;
  bool destroy_control_session = false;  // set by every fail, cleared only by reset
  std::string last_transition = "initial";
  std::string last_error;
};

[[nodiscard]] const char* cold_start_state_name(ColdStartState state);
[[nodiscard]] const char* cold_start_failure_name(ColdStartFailure failure);

void reset_cold_start(ColdStartMachine& machine, uint64_t session_id, const std::string& reason);
// Moves to `next` whatever the state; always true. Appends the FORCE line.
bool force_cold_start(ColdStartMachine& machine, ColdStartState next, const std::string& op, std::string& log);
// Records the failure (Exhausted for RetryExhausted, else Failed); always false.
// Its line names the next step: a fresh session's retry, or none.
bool fail_cold_start(ColdStartMachine& machine, ColdStartFailure failure, const std::string& detail, std::string& log,
                     bool retry_follows = true);
void set_cold_start_attempt(ColdStartMachine& machine, uint32_t attempt, uint32_t max_attempts);
[[nodiscard]] std::string format_cold_start_snapshot(ColdStartMachine& machine, const std::string& prefix);
[[nodiscard]] bool is_cold_start_stream_ready(ColdStartMachine& machine);

// Connect attempts and their spacing for the cold connect, from
// DUVURAV_WIP016H3_COLD_START_CONNECT_ATTEMPTS (3, 1..8),
// DUVURAV_WIP016H3_COLD_START_RETRY_DELAY_MS (650, 0..5000) and
// DUVURAV_WIP016H3_COLD_START_SETUP_RECORD_ATTEMPTS (3, 1..8).
struct ColdStartSettings {
  uint32_t connect_attempts = 3;
  uint32_t retry_delay_ms = 650;
  uint32_t setup_record_attempts = 3;
};
[[nodiscard]] ColdStartSettings read_cold_start_settings();
