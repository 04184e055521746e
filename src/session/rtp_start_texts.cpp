/*
 * Turns the start conditions into one reason and builds the refusal lines around it. Both
 * formatters call start_gate_reasons, format_rtp_start_refused with the runtime rules and
 * format_main_rtp_refusal_context with the SETUP/RECORD rules, and both add the same status and
 * port fields. Nothing is stored, and the caller adds the line feed.
 */
#include "session/rtp_start_texts.h"

#include <utility>
#include <vector>

#include "core/text.h"

namespace {
std::string ports_text(const SetupRecordResult& r) {
  return " record_status=" + std::to_string(r.record_status) + " eventPort=" + std::to_string(r.event_port) +
         " dataPort=" + std::to_string(r.data_port) + " controlPort=" + std::to_string(r.control_port) +
         " timingPort=" + std::to_string(r.timing_port);
}
}  // namespace

// The two rule sets differ in more than their prefixes: only the runtime set looks at
// first_pt84_sent, and only the other one at the event and control ports.
std::string start_gate_reasons(const SetupRecordResult& r, bool key_present, bool iv_present, bool runtime_gate,
                               bool first_pt84_sent) {
  // Each pair holds true when its condition is not met. The order is the priority of the reasons,
  // so moving an entry changes which one is reported.
  const std::vector<std::pair<bool, const char*>> rules =
      runtime_gate ? std::vector<std::pair<bool, const char*>>{
                         {r.record_status != 200, "runtime_start_gate:record_status_not_200"},
                         {r.data_port == 0, "runtime_start_gate:dataPort_missing_or_zero"},
                         {!key_present, "runtime_start_gate:audio_crypto_marker_missing"},
                         {!iv_present, "runtime_start_gate:audio_iv_marker_missing"},
                         {!first_pt84_sent, "runtime_start_gate:first_PT84_not_sent"}}
                   : std::vector<std::pair<bool, const char*>>{
                         {r.record_status != 200, "setup2_record_state:record_status_not_200"},
                         {r.event_port == 0, "setup1_event_state:eventPort_missing_or_zero"},
                         {r.data_port == 0, "setup2_record_state:dataPort_missing_or_zero"},
                         {r.control_port == 0, "setup2_record_state:controlPort_missing_or_zero"},
                         {!key_present, "setup2_record_state:audio_key_missing"},
                         {!iv_present, "setup2_record_state:audio_iv_missing"}};
  // Only the first unmet condition is named: with status 0 and dataPort 0 the runtime set answers
  // "runtime_start_gate:record_status_not_200" and the port is seen only in the port fields.
  for (const auto& [unmet, text] : rules) {
    if (unmet) return text;
  }
  return "none";
}

std::string format_rtp_start_refused(const SetupRecordResult& r, bool key_present, bool iv_present,
                                     bool first_pt84_sent, const std::string& gate_owner) {
  return "WIP016H9_RTP_START_REFUSED: gate_owner=" + gate_owner +
         " fsm=" + start_gate_reasons(r, key_present, iv_present, true, first_pt84_sent) + ports_text(r) +
         " key_present=" + bool_text(key_present) + " iv_present=" + bool_text(iv_present) +
         " pt84_sent=" + bool_text(first_pt84_sent) + " timingPort_zero_allowed=true allow_rtp=false" +
         " no_transport_change=true";
}

// Key and IV are passed as present, so the reason given here can only be the record status, one of
// the three ports or "none". The sync argument is ignored by this rule set.
std::string format_main_rtp_refusal_context(uint64_t session_id, const SetupRecordResult& r,
                                            const MainRefusalStates& s) {
  return "WIP016H9_MAIN_RTP_REFUSAL_CONTEXT: session_id=" + std::to_string(session_id) +
         " gate_owner=gtk_playback_worker_final_pre_start_guard" + ports_text(r) +
         " fsm=" + start_gate_reasons(r, true, true, false, false) + " cold_start_state=" + s.cold_start +
         " tarn_rtsp_state=" + s.rtsp_session + " graph_phase=" + s.graph_phase +
         " source_policy_state=" + s.source_policy + " policy_lifecycle_state=" + s.policy_lifecycle +
         " buffer_governor_state=" + s.buffer_governor + " timingPort_zero_allowed=true no_behavior_change=true";
}
