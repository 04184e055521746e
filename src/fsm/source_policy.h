#pragma once
// The source policy (with which latency profile a session's source may run) and
// the policy lifecycle (captured at Play, committed, locked while running).
// Both set their state unconditionally; each operation holds the machine's
// mutex. One pair per playback worker run, and a private pair per
// effective-profile resolution on the calling thread.
#include <cstdint>
#include <mutex>
#include <string>

#include "fsm/machine_pattern.h"
#include "fsm/source_kind.h"

enum class SourcePolicyState : int32_t {
  Idle = 0,
  SourceSelected = 1,
  RequestedPolicyCaptured = 2,
  CompatibilityChecked = 3,
  EffectivePolicySelected = 4,
  AutoPromoted = 5,
  LabOverrideAccepted = 6,
  PolicyRejected = 7,
  PolicyCommitted = 8,
  GraphMayPrime = 9,
};

enum class SourcePolicyReason : int32_t {
  None = 0,
  WasapiMonitoringAllowed = 1,
  TestToneLabAllowed = 2,
  AudioFileMonitoringUnsafe = 3,
  MusicStreamingRequired = 4,
  LabOverride = 5,
  UnknownProfile = 6,
};

struct SourcePolicyDecision {
  SourceKind source = SourceKind::Unknown;
  LatencyProfileId requested = LatencyProfileId::Unknown;
  LatencyProfileId effective = LatencyProfileId::Unknown;
  SourcePolicyState state = SourcePolicyState::Idle;
  SourcePolicyReason reason = SourcePolicyReason::None;
  bool allow_graph_prime = false;
  bool auto_promoted = false;  // raised to MusicStreaming_2000ms
  bool lab_override = false;   // the flag as handed in
  uint64_t file_size_bytes = 0;
};

struct SourcePolicyMachine {
  std::mutex mutex;
  uint64_t session_id = 0;
  SourcePolicyDecision decision;
  std::string last_transition = "initial";
  std::string last_error;
};

[[nodiscard]] const char* source_policy_state_name(SourcePolicyState state);
[[nodiscard]] const char* source_policy_reason_name(SourcePolicyReason reason);
void init_source_policy_machine(SourcePolicyMachine& machine);
void reset_source_policy(SourcePolicyMachine& machine, uint64_t session_id, const std::string& reason);
// Applies the decision rule (an audio file asked for with a live profile is
// promoted unless the lab override is set; an Unknown profile is rejected) and
// appends one line. Never fails.
SourcePolicyDecision decide_source_policy(SourcePolicyMachine& machine, SourceKind source, LatencyProfileId requested,
                                          uint64_t file_size_bytes, bool lab_override, std::string& log);
void commit_source_policy(SourcePolicyMachine& machine, std::string& log);
[[nodiscard]] SourcePolicyDecision copy_source_policy_decision(SourcePolicyMachine& machine);
[[nodiscard]] std::string format_source_policy_snapshot(SourcePolicyMachine& machine, const std::string& prefix);

enum class PolicyLifecycleState : int32_t {
  EditableInUI = 0,
  CapturedAtPlayPressed = 1,
  CommittedForSession = 2,
  LockedDuringRunning = 3,
  PendingNextSession = 4,
  ReleasedAfterStop = 5,
};

struct PolicyLifecycleMachine {
  std::mutex mutex;
  uint64_t session_id = 0;
  PolicyLifecycleState state = PolicyLifecycleState::EditableInUI;
  LatencyProfileId requested = LatencyProfileId::Unknown;
  LatencyProfileId effective = LatencyProfileId::Unknown;
  LatencyProfileId pending_next = LatencyProfileId::Unknown;
  std::string last_transition = "initial";
};

[[nodiscard]] const char* policy_lifecycle_state_name(PolicyLifecycleState state);
void init_policy_lifecycle_machine(PolicyLifecycleMachine& machine);
void reset_policy_lifecycle(PolicyLifecycleMachine& machine, uint64_t session_id, const std::string& reason);
void capture_policy_lifecycle(PolicyLifecycleMachine& machine, LatencyProfileId requested, LatencyProfileId effective,
                              std::string& log);
void commit_policy_lifecycle(PolicyLifecycleMachine& machine, std::string& log);
void lock_policy_lifecycle_running(PolicyLifecycleMachine& machine, std::string& log);
[[nodiscard]] std::string format_policy_lifecycle_snapshot(PolicyLifecycleMachine& machine, const std::string& prefix);
// The constant banner the playback worker logs once at the start of every run.
[[nodiscard]] std::string format_state_machine_hardening_banner();
