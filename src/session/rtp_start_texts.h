#pragma once
// The texts of the RTP start gate: the first unmet condition by either rule
// set, the refusal line and the playback worker's refusal context. Pure.
#include <cstdint>
#include <string>

#include "session/setup_record_result.h"

// Runtime gate: RECORD 200, dataPort, key, IV, first time-sync packet.
// Otherwise the SETUP/RECORD verdict rules: RECORD 200, eventPort, dataPort,
// controlPort, key, IV. "none" when all hold; timingPort is never looked at.
[[nodiscard]] std::string start_gate_reasons(const SetupRecordResult& result, bool key_present, bool iv_present,
                                             bool runtime_gate, bool first_pt84_sent);
// "WIP016H9_RTP_START_REFUSED: gate_owner=.. fsm=.. ..." without a line feed.
[[nodiscard]] std::string format_rtp_start_refused(const SetupRecordResult& result, bool key_present, bool iv_present,
                                                   bool first_pt84_sent, const std::string& gate_owner);

struct MainRefusalStates {
  std::string cold_start;
  std::string rtsp_session;
  std::string graph_phase;
  std::string source_policy;
  std::string policy_lifecycle;
  std::string buffer_governor;
};
// "WIP016H9_MAIN_RTP_REFUSAL_CONTEXT: session_id=.. ..." without a line feed.
[[nodiscard]] std::string format_main_rtp_refusal_context(uint64_t session_id, const SetupRecordResult& result,
                                                          const MainRefusalStates& states);
