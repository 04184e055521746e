/*
 * Gathers the state left by one SETUP/RECORD call into a single log line and says whether that
 * state would let RTP start. emit_fsm_verdict copies the run into an FsmVerdict, taking each
 * machine's mutex in turn; format_fsm_verdict turns the record into text and asks
 * verdict_allows_rtp for the decision. Nothing here changes a machine or the result: the only
 * output is the line appended to run.lines.
 */
#include "session/setup_record_verdict.h"

#include "core/text.h"
#include "session/rtp_start_texts.h"
#include "session/session_serializer.h"
#include "session/setup_record_run.h"

FsmVerdict init_fsm_verdict() { return FsmVerdict{}; }

// Without a 200 for RECORD the answer is no, whatever the ports say. The pt84 branch asks for less
// of the ports and drops the IV, but wants the packet already sent: data port 6000 with control
// port 0 passes there, given key and pt84_sent, and fails the full rule below. The timing port is
// not consulted in either branch.
bool verdict_allows_rtp(const FsmVerdict& v) {
  const SetupRecordResult& r = v.setup_record;
  if (r.record_status != 200) return false;
  if (v.require_pt84_for_runtime_start) return r.data_port != 0 && v.key_present && v.pt84_sent;
  return r.event_port != 0 && r.data_port != 0 && r.control_port != 0 && v.key_present && v.iv_present;
}

std::string format_fsm_verdict(const FsmVerdict& v) {
  const SetupRecordResult& r = v.setup_record;
  std::string out = "WIP016H9_FSM_VERDICT: session_id=" + std::to_string(v.session_id);
  out += " attempt=" + std::to_string(v.attempt) + " bonjour_state=" + v.bonjour_state;
  out += " cold_start_state=" + v.cold_start_state + " setup1_event_state=" + v.setup1_event_state;
  out += " event_channel_state=" + v.event_channel_state + " setup2_record_state=" + v.setup2_record_state;
  out += " rtsp_tx_setup1=" + v.rtsp_tx_setup1 + " rtsp_tx_setup2=" + v.rtsp_tx_setup2;
  out += " rtsp_tx_record=" + v.rtsp_tx_record + " control_health_state=" + v.control_health_state;
  out += " source_policy_state=" + v.source_policy_state + " policy_lifecycle_state=" + v.policy_lifecycle_state;
  out += " buffer_governor_state=" + v.buffer_governor_state;
  out += " record_status=" + std::to_string(r.record_status) + " eventPort=" + std::to_string(r.event_port);
  out += " dataPort=" + std::to_string(r.data_port) + " controlPort=" + std::to_string(r.control_port);
  out += " timingPort=" + std::to_string(r.timing_port);
  out += std::string(" key_present=") + bool_text(v.key_present) + " iv_present=" + bool_text(v.iv_present);
  out += " tarn_rtsp_state=" + v.tarn_rtsp_state + " graph_phase=" + v.graph_phase;
  out += std::string(" allow_rtp=") + bool_text(verdict_allows_rtp(v));
  // The reasons are built from the same ports, flags and pt84 setting that the decision reads, so
  // a change to verdict_allows_rtp has to be matched there or the line contradicts itself.
  out += " reject_reason=" + start_gate_reasons(r, v.key_present, v.iv_present, v.require_pt84_for_runtime_start,
                                                v.pt84_sent);
  out += " type96_stream_ready_rule=record200_eventPort_dataPort_controlPort_key_iv timingPort_zero_allowed=true";
  out += std::string(" require_pt84_for_runtime_start=") + bool_text(v.require_pt84_for_runtime_start);
  out += std::string(" pt84_sent=") + bool_text(v.pt84_sent) + " no_behavior_change=" + bool_text(v.no_behavior_change);
  return out;
}

// Locks the mutexes of the machines itself, so the calling thread must hold none of them when the
// exit guard runs. The locks are taken one after another and never nested, which rules out a
// lock-order deadlock here; the price is that the states are not one common instant.
void emit_fsm_verdict(SetupRecordRun& run) {
  FsmVerdict v = init_fsm_verdict();
  v.session_id = run.session_id;
  v.attempt = run.attempt;
  v.bonjour_state = run.endpoint_state;
  v.cold_start_state = "RuntimeSetupRecordAttempt";
  {
    std::lock_guard<std::mutex> lock(run.setup1_machine.mutex);
    v.setup1_event_state = setup1_event_state_name(run.setup1_machine.state);
  }
  {
    std::lock_guard<std::mutex> lock(run.event_channel.mutex);
    v.event_channel_state = event_channel_state_name(run.event_channel.state);
  }
  {
    std::lock_guard<std::mutex> lock(run.setup2_machine.mutex);
    v.setup2_record_state = setup2_record_state_name(run.setup2_machine.state);
    // Read under the same lock as the state name, so state, key and IV belong together.
    v.key_present = run.setup2_machine.proof.key_present;
    v.iv_present = run.setup2_machine.proof.iv_present;
  }
  v.rtsp_tx_setup1 = run.setup1_outcome;
  v.rtsp_tx_setup2 = run.setup2_outcome;
  v.rtsp_tx_record = run.record_outcome;
  v.control_health_state = current_phase_name(run.session);
  // Fixed texts, not measured states: they name where the real state is logged. The pt84
  // requirement is not set in this function either, so its default of false selects the full port
  // rule.
  v.source_policy_state = "UI_H8_source_policy_logged_by_playback_worker";
  v.policy_lifecycle_state = "UI_H8_policy_lifecycle_logged_by_playback_worker";
  v.buffer_governor_state = "UI_H8_buffer_governor_observe_only";
  v.tarn_rtsp_state = "UI_C14_tarn_mirror_logged_by_playback_worker";
  v.graph_phase = "UI_WIP016_graph_authority_logged_by_playback_worker";
  v.setup_record.record_status = run.result.record_status;
  v.setup_record.event_port = run.result.event_port;
  v.setup_record.data_port = run.result.data_port;
  v.setup_record.control_port = run.result.control_port;
  v.setup_record.timing_port = run.result.timing_port;
  v.pt84_sent = snapshot_transport_chain_proof(run.session).m4;
  run.lines += format_fsm_verdict(v) + "\n";
}
