#pragma once
// Health of the encrypted RTSP control channel, classified from /feedback
// results by events and two streaks. An observer: the heartbeat's own counters
// decide rebuilds. Used by the playback worker and the feedback heartbeat
// threads; every operation holds the mutex for its whole duration.
#include <cstdint>
#include <mutex>
#include <string>

#include "fsm/machine_pattern.h"

enum class ControlHealthState : int32_t {
  Parked = 0,
  ControlHealthy = 1,
  FeedbackMiss1 = 2,
  FeedbackWeak = 3,
  ControlDegraded = 4,
  ControlSuspect = 5,
  ControlDead = 6,
  RebuildRequired = 7,
};

enum class ControlHealthEvent : int32_t {
  FeedbackOk = 0,
  FeedbackTimeout = 1,
  TcpSocketError = 2,
  EventChannelDead = 3,
  RtspSemanticError = 4,
  RtpStillFlowing = 5,
  Stop = 6,
};

struct ControlHealthMachine {
  std::mutex mutex;
  ControlHealthState state = ControlHealthState::Parked;
  uint64_t session_id = 0;
  uint32_t feedback_miss_streak = 0;
  uint32_t semantic_error_streak = 0;
  std::string last_transition = "initial";
};

[[nodiscard]] const char* control_health_state_name(ControlHealthState state);
[[nodiscard]] const char* control_health_event_name(ControlHealthEvent event);
void reset_control_health(ControlHealthMachine& machine, uint64_t session_id, const std::string& reason);
void apply_control_health_event(ControlHealthMachine& machine, ControlHealthEvent event, std::string& log);
[[nodiscard]] bool is_control_health_rebuild_required(ControlHealthMachine& machine);
[[nodiscard]] std::string format_control_health_snapshot(ControlHealthMachine& machine, const std::string& prefix);
