#pragma once
// The first half of a SETUP/RECORD run: SETUP1, its event port and the connect
// of the event channel, up to the permission to send SETUP2 (one of the two
// gates in front of SETUP2). Used only by the thread that runs the SETUP/RECORD
// routine; every operation holds the mutex.
#include <cstdint>
#include <mutex>
#include <string>

#include "fsm/machine_pattern.h"

enum class Setup1EventState : int32_t {
  Idle = 0,
  Setup1RequestBuilt = 1,
  Setup1EncryptedSent = 2,
  Setup1ResponseRead = 3,
  Setup1Status200 = 4,
  Setup1BplistParsed = 5,
  Setup1EventPortExtracted = 6,
  EventTcpConnecting = 7,
  EventTcpConnected = 8,
  EventReady = 9,
  Setup2Allowed = 10,
  Complete = 11,
  Failed = 12,
};

enum class Setup1EventFailure : int32_t {
  None = 0,
  BuildFail = 1,
  SendFail = 2,
  Timeout = 3,
  Non200 = 4,
  BadBplist = 5,
  MissingEventPort = 6,
  EventConnectFail = 7,
};

struct Setup1EventMachine {
  std::mutex mutex;
  Setup1EventState state = Setup1EventState::Idle;
  Setup1EventFailure failure = Setup1EventFailure::None;
  uint64_t session_id = 0;  // the control session's serializer generation
  uint16_t event_port = 0;
  std::string last_transition = "initial";
  std::string last_error;
};

[[nodiscard]] const char* setup1_event_state_name(Setup1EventState state);
[[nodiscard]] const char* setup1_event_failure_name(Setup1EventFailure failure);
void reset_setup1_event(Setup1EventMachine& machine, uint64_t session_id, const std::string& reason);
bool transition_setup1_event(Setup1EventMachine& machine, Setup1EventState expected, Setup1EventState next,
                             const std::string& op, std::string& log);
// Moves to Failed from any state; always false.
bool fail_setup1_event(Setup1EventMachine& machine, Setup1EventFailure failure, const std::string& detail,
                       std::string& log);
void set_setup1_event_port(Setup1EventMachine& machine, uint16_t port);
// True exactly in Setup2Allowed and Complete.
[[nodiscard]] bool is_setup1_event_setup2_allowed(Setup1EventMachine& machine);
[[nodiscard]] std::string format_setup1_event_snapshot(Setup1EventMachine& machine, const std::string& prefix);
