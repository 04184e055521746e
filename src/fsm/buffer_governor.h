#pragma once
// The runtime buffer governor: once a second the health monitor hands it one
// observation of the session's queues and it answers with an action, the four
// thresholds of the live band and the frames to trim. Only WASAPI loopback
// sessions are trimmed, by the stream handle; the governor touches no queue.
// The playback worker resets it and the health monitor decides; every
// operation holds the mutex.
#include <cstdint>
#include <mutex>
#include <string>

#include "fsm/machine_pattern.h"
#include "fsm/source_kind.h"

enum class BufferGovernorState : int32_t {
  Priming = 0,
  TargetCushionReady = 1,
  RunningHealthy = 2,
  LowWater = 3,
  RefillUrgent = 4,
  DecoderStallSuspected = 5,
  ReservoirRisk = 6,
  NetworkRisk = 7,
  WasapiLatencySoftHigh = 8,
  WasapiLatencyHardHigh = 9,
  WasapiLatencyEmergency = 10,
  GracefulDrain = 11,
  Failed = 12,
};

enum class BufferGovernorAction : int32_t {
  ObserveOnly = 0,
  WasapiSoftTrimOnePacket = 1,
  WasapiHardTrimToTarget = 2,
  WasapiEmergencyRebaseToTarget = 3,
  SuspendTrimGraphNotRunning = 4,
  SuspendTrimControlDegraded = 5,
  NoTrimForAudioFile = 6,
  NoTrimForTestTone = 7,
};

inline constexpr uint64_t kGovernorTargetFrames = 2816;
inline constexpr uint64_t kGovernorSoftHighFrames = 4224;
inline constexpr uint64_t kGovernorHardHighFrames = 5632;
inline constexpr uint64_t kGovernorEmergencyHighFrames = 11025;
inline constexpr uint64_t kGovernorPacketFrames = 352;

struct BufferGovernorInput {
  uint64_t source_queue_ms = 0;
  uint64_t hanoi_ms = 0;
  uint64_t ddr_ms = 0;
  uint64_t decoder_stall_level = 0;
  uint64_t rtp_late_events = 0;
  uint64_t network_error_events = 0;
  uint64_t reservoir_underflow = 0;
  uint32_t feedback_fail_streak = 0;
  SourceKind source = SourceKind::Unknown;
  uint64_t estimated_live_backlog_frames = 0;  // 0: fall back to ddr_ms
  uint64_t packet_spsc_frames = 0;
  bool graph_running_like = false;
  bool control_degraded = false;
  bool receiver_pll_enabled = false;
  bool receiver_pll_locked = false;
  uint64_t receiver_pll_last_sample_age_ms = 0;
};

struct BufferGovernorDecision {
  BufferGovernorAction action = BufferGovernorAction::ObserveOnly;
  uint64_t target_frames = 0;
  uint64_t soft_high_frames = 0;
  uint64_t hard_high_frames = 0;
  uint64_t emergency_high_frames = 0;
  uint64_t trim_frames = 0;
  bool graph_authorized = false;
  bool pll_advisory_used = false;
  std::string reason = "observe";
};

struct RuntimeBufferGovernorMachine {
  std::mutex mutex;
  uint64_t session_id = 0;
  BufferGovernorState state = BufferGovernorState::Priming;
  BufferGovernorInput last_input;
  BufferGovernorDecision last_decision;
  std::string last_transition = "initial";
  std::string last_error;
};

[[nodiscard]] const char* buffer_governor_state_name(BufferGovernorState state);
[[nodiscard]] const char* buffer_governor_action_name(BufferGovernorAction action);
void init_buffer_governor_machine(RuntimeBufferGovernorMachine& machine);
void reset_buffer_governor(RuntimeBufferGovernorMachine& machine, uint64_t session_id, const std::string& reason);
// One tick's decision; appends a DECISION line when the state changed or the
// action is not ObserveOnly.
BufferGovernorDecision decide_buffer_governor(RuntimeBufferGovernorMachine& machine, const BufferGovernorInput& input,
                                              std::string& log);
[[nodiscard]] std::string format_buffer_governor_snapshot(RuntimeBufferGovernorMachine& machine,
                                                          const std::string& prefix);
