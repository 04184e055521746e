#pragma once
// The one verdict line of a SETUP/RECORD call: its machines, transactions,
// ports and whether the result would allow RTP, and the guard that writes it
// at every exit of the call. Reports only.
#include <cstdint>
#include <string>

#include "session/setup_record_result.h"

struct FsmVerdict {
  uint64_t session_id = 0;
  uint64_t attempt = 0;
  std::string bonjour_state = "Unknown";
  std::string cold_start_state = "Unknown";
  std::string setup1_event_state = "Unknown";
  std::string event_channel_state = "Unknown";
  std::string setup2_record_state = "Unknown";
  std::string rtsp_tx_setup1 = "Unknown";
  std::string rtsp_tx_setup2 = "Unknown";
  std::string rtsp_tx_record = "Unknown";
  std::string control_health_state = "Unknown";
  std::string source_policy_state = "Unknown";
  std::string policy_lifecycle_state = "Unknown";
  std::string buffer_governor_state = "Unknown";
  std::string tarn_rtsp_state = "Unknown";
  std::string graph_phase = "Unknown";
  SetupRecordResult setup_record;
  bool key_present = false;
  bool iv_present = false;
  bool require_pt84_for_runtime_start = false;
  bool pt84_sent = false;
  bool no_behavior_change = true;
};

[[nodiscard]] FsmVerdict init_fsm_verdict();
[[nodiscard]] bool verdict_allows_rtp(const FsmVerdict& verdict);
[[nodiscard]] std::string format_fsm_verdict(const FsmVerdict& verdict);

struct SetupRecordRun;

// The verdict line of the call; run by the exit guard on every path.
void emit_fsm_verdict(SetupRecordRun& run);
// Runs the verdict on every way out of the call, an exception included.
struct VerdictOnExit {
  SetupRecordRun& run;
  ~VerdictOnExit() { emit_fsm_verdict(run); }
};
