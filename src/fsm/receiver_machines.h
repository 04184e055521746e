#pragma once
// Observers of how the playback worker found its receiver: the receiver
// selection machine (which services the chosen record carries) and the
// receiver network machine (fresh lookup, then binding to pairing and
// SETUP/RECORD). No gate reads them. Playback worker thread only.
#include <cstdint>
#include <mutex>
#include <string>

#include "fsm/machine_pattern.h"

enum class BonjourSelectionState : int32_t {
  DiscoveryIdle = 0,
  Browsing = 1,
  AirPlayFound = 2,
  RaopFound = 3,
  CompanionFound = 4,
  MergedPhysicalDevice = 5,
  EndpointRanked = 6,
  EndpointSelected = 7,
  EndpointFresh = 8,
  EndpointStale = 9,
  RefreshRequired = 10,
  Failed = 11,
};

struct BonjourSelectionMachine {
  std::mutex mutex;
  BonjourSelectionState state = BonjourSelectionState::DiscoveryIdle;
  std::string last_transition = "initial";
  std::string last_error;
};

enum class ReceiverNetworkState : int32_t {
  Idle = 0,
  Refreshing = 1,
  Fresh = 2,
  EndpointBound = 3,
  Pairing = 4,
  SetupRecord = 5,
  Streaming = 6,
  Invalidated = 7,
  Failed = 8,
};

struct ReceiverNetworkMachine {
  std::mutex mutex;
  ReceiverNetworkState state = ReceiverNetworkState::Idle;
  uint64_t session_id = 0;
  std::string last_transition = "initial";
  std::string last_error;
};

[[nodiscard]] const char* bonjour_selection_state_name(BonjourSelectionState state);
void reset_bonjour_selection(BonjourSelectionMachine& machine, const std::string& reason);
bool transition_bonjour_selection(BonjourSelectionMachine& machine, BonjourSelectionState expected,
                                  BonjourSelectionState next, const std::string& op, std::string& log);
// Unconditional step to EndpointStale with the reason as last_error.
void mark_bonjour_endpoint_stale(BonjourSelectionMachine& machine, const std::string& reason, std::string& log);

[[nodiscard]] const char* receiver_network_state_name(ReceiverNetworkState state);
void reset_receiver_network(ReceiverNetworkMachine& machine, uint64_t session_id, const std::string& reason);
bool transition_receiver_network(ReceiverNetworkMachine& machine, ReceiverNetworkState expected,
                                 ReceiverNetworkState next, const std::string& op, std::string& log);
// Unconditional step to Failed with the reason as last_error.
void fail_receiver_network(ReceiverNetworkMachine& machine, const std::string& reason, std::string& log);
