#pragma once
// The receiver's event channel of one SETUP/RECORD run. Its readiness is one of
// the two gates in front of SETUP2. Used only by the thread that runs the
// SETUP/RECORD routine; every operation holds the mutex.
#include <cstdint>
#include <mutex>
#include <string>

#include "fsm/machine_pattern.h"

enum class EventChannelState : int32_t {
  NotRequired = 0,
  Connecting = 1,
  Connected = 2,
  EncryptedReady = 3,
  Alive = 4,
  Weak = 5,
  Dead = 6,
};

enum class EventChannelFailure : int32_t {
  None = 0,
  ConnectFail = 1,
  EncryptFail = 2,
  KeepaliveFail = 3,
  ClosedByPeer = 4,
  Timeout = 5,
};

struct EventChannelMachine {
  std::mutex mutex;
  EventChannelState state = EventChannelState::NotRequired;
  EventChannelFailure failure = EventChannelFailure::None;
  uint64_t session_id = 0;  // the control session's serializer generation
  bool required = false;
  std::string last_transition = "initial";
  std::string last_error;
};

[[nodiscard]] const char* event_channel_state_name(EventChannelState state);
[[nodiscard]] const char* event_channel_failure_name(EventChannelFailure failure);
// Starts in Connecting when required, NotRequired otherwise.
void reset_event_channel(EventChannelMachine& machine, uint64_t session_id, bool required, const std::string& reason);
bool transition_event_channel(EventChannelMachine& machine, EventChannelState expected, EventChannelState next,
                              const std::string& op, std::string& log);
// Moves to Dead from any state; always false.
bool fail_event_channel(EventChannelMachine& machine, EventChannelFailure failure, const std::string& detail,
                        std::string& log);
// True when not required, or when Connected, EncryptedReady or Alive.
[[nodiscard]] bool is_event_channel_ready_for_setup2(EventChannelMachine& machine);
[[nodiscard]] std::string format_event_channel_snapshot(EventChannelMachine& machine, const std::string& prefix);
