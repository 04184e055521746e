// SETUP2: the preserved local control socket, the encrypted SETUP2 built from
// the contract, the stream key and the connection id, and the receiver's ports.
#include "session/setup2_stage.h"

#include "control/rtsp_exchange.h"
#include "control/setup_plist.h"
#include "control/stream_contract.h"
#include "core/text.h"
#include "rtp/rtx_cache_global.h"
#include "rtp/udp_datagram.h"
#include "session/session_uri.h"
#include "session/setup_record_result.h"
#include "session/setup_record_steps.h"

namespace {

// These texts are matched to TransactionSteps by position, so two swapped strings still compile
// and merely mislabel the log. finish_transaction appends the status to the non-200 text, so an
// answer of 453 reads "SETUP2 non-200 status=453", and falls back to the no-response text when the
// exchange left its error empty.
constexpr TransactionSteps kSetup2Steps{"encrypt_setup2",     "write_setup2",
                                        "validate_setup2_proof", "setup2_complete",
                                        "SETUP2 non-200 status=", "SETUP2 no encrypted response",
                                        "duVUrav WIP016H7_RTSP_TX_SETUP2_FINAL"};

// The name goes into the log lines and the transaction label, so a contract without one gets a
// fixed text that keeps those fields filled.
std::string candidate_name(const StreamContract& c) {
  return c.setup2_contract_name.empty() ? "selected_setup2_contract" : c.setup2_contract_name;
}

// Runs after the body is built, since body_len comes from it. The stream key and the cookie are
// logged as hashes, not as bytes, and fields added later must keep to that. Zeros print as the
// defaults that setup_record_result_for uses: stream type 0 shows as 96 and frames_per_packet 0 as
// 352.
void append_tx_line(SetupRecordRun& run, const std::string& name, size_t body_len) {
  const StreamContract& c = run.contract;
  const ControlSession& s = run.session;
  run.lines += "SETUP2 ENCRYPTED_TX: candidate_index=0 candidate=" + name + " body_len=" + std::to_string(body_len) +
               " local_control_port=" + std::to_string(s.local_control_port) +
               " streamConnectionID=" + std::to_string(s.own_stream_connection_id) +
               " stream_type=" + std::to_string(c.setup_stream_type != 0 ? c.setup_stream_type : 96) +
               " airplay_buffered_audio=" + bool_text(is_buffered_stream(c)) +
               " audioType_policy=" + std::to_string(c.audioType_policy) + " emit_isMedia=" + bool_text(c.emit_isMedia) +
               " emit_supportsDynamicStreamID=" + bool_text(c.emit_supportsDynamicStreamID) +
               " latencyMin=" + std::to_string(effective_latency_min(c)) +
               " latencyMax=" + std::to_string(effective_latency_max(c)) +
               " t103_preroll_frames=" + std::to_string(c.t103_preroll_frames) +
               " spf=" + std::to_string(c.frames_per_packet != 0 ? c.frames_per_packet : 352) +
               " asc_len=" + std::to_string(c.magic_cookie.size()) + " asc_hash_only=" + fnv1a64_hex_bytes(c.magic_cookie) +
               " asc_present=" + bool_text(!c.magic_cookie.empty()) + " mode_index=" + std::to_string(c.alac_lane_mode) +
               " alac_backend=" + lane_backend_text(c) + " gui_authority=true env_override_applied=false" +
               " shk_key_hash_only=" + fnv1a64_hex(s.stream_key) + "\n";
}

// Must follow the exchange directly, because the plaintext length and cseq come from the client's
// last-request fields, which the next request would replace. Without a response the status and
// length print as 0, the hex text is empty and accepted is false.
void append_result_lines(SetupRecordRun& run, const std::string& name, size_t body_len,
                         const std::optional<RtspResponse>& response) {
  const bool accepted = response && response->status >= 200 && response->status <= 299;
  run.lines += "zeVAdez RTSP_CIPHER_EXPOSURE SETUP2: disk_sidecar_enabled=false release_default=disabled candidate=" +
               name + " plaintext_len=" + std::to_string(run.session.client->last_request_bytes.size()) +
               " body_len=" + std::to_string(body_len) + " cseq=" + std::to_string(run.session.client->last_request_cseq) +
               "\n";
  run.lines += "duVURAV_CONTRACT_PROBE_RESULT: candidate_index=0 candidate=" + name +
               " setup2_status=" + std::to_string(response ? response->status : 0) + " accepted=" + bool_text(accepted) +
               " response_body_len=" + std::to_string(response ? response->body.size() : 0) +
               " response_first64=" + (response ? hex_dump_prefix(response->body, 64) : std::string()) +
               " continue_on_reject=false\n";
}

// The machine is failed first, so the snapshot appended last shows the failed state;
// fail_setup_record sets M3 to false in between. Callers return the false directly, which stops
// prepare_and_run before RECORD.
bool fail_setup2(SetupRecordRun& run, Setup2RecordFailure failure, const std::string& detail,
                 const std::string& reason) {
  fail_setup2_record(run.setup2_machine, failure, detail, run.lines);
  fail_setup_record(run, reason);
  run.lines += format_setup2_record_snapshot(run.setup2_machine, "duVUrav WIP016H7_SETUP2_RECORD_FSM_FINAL") + "\n";
  return false;
}

}  // namespace

bool run_setup2_stage(SetupRecordRun& run) {
  ControlSession& s = run.session;
  using S = Setup2RecordState;
  // Bound first because the local port is written into the SETUP2 body. Nothing has been sent yet,
  // so a failure here goes through fail_setup_record alone and leaves setup2_machine and
  // setup2_outcome as they were.
  if (!open_control_udp_socket(s.control_socket, s.local_control_port, run.endpoint.family)) {
    return fail_setup_record(run, "failed to bind preserved local control UDP socket before SETUP2");
  }
  run.lines += "M4 CONTROL_PRE_SETUP2_BIND: local_control_port=" + std::to_string(s.local_control_port) +
               " inserted_into_setup2=true socket_preserved=true udp_rcvbuf_guard=true rtx_cache_packets=" +
               std::to_string(get_rtx_cache_capacity()) + "\n";
  transition_setup2_record(run.setup2_machine, S::Idle, S::Setup2RequestBuilt, "setup2_request_build_begin",
                           run.lines);
  const std::string name = candidate_name(run.contract);
  // The body carries the stream key: it lives only in wiping storage.
  SecretBytes body = build_setup2_body(run.contract, s.local_control_port, s.own_stream_connection_id, s.stream_key);
  // An empty body ends the stage before any SETUP2 byte is written, so no transaction is opened
  // and setup2_outcome is not updated.
  if (body.empty()) return fail_setup_record(run, "SETUP2 body not built; no stream key placed, SETUP2 refused");
  append_tx_line(run, name, body.size());

  RtspTransactionMachine tx;
  begin_transaction(run, tx, "SETUP2:" + name, "build_setup2_plaintext");
  // The encrypt and write steps are recorded ahead of the work, because exchange_encrypted does
  // the whole round trip in one call. finish_transaction then continues from WriteFrame, whatever
  // came back.
  mark_transaction_written(run, tx, kSetup2Steps);
  transition_setup2_record(run.setup2_machine, S::Setup2RequestBuilt, S::Setup2EncryptedSent, "send_setup2",
                           run.lines);
  std::string error;
  const std::optional<RtspResponse> response =
      exchange_encrypted(run, tx, "SETUP", "application/x-apple-binary-plist", body,
                         session_fallback_header(*s.client), error, s.stream_key);
  // Closes the transaction for answers and failures alike and keeps its state/failure text for the
  // verdict line, so it has to come before the early returns below.
  run.setup2_outcome = finish_transaction(run, tx, response, error, kSetup2Steps);
  append_result_lines(run, name, body.size(), response);
  if (!response) return fail_setup2(run, Setup2RecordFailure::Setup2Timeout, error, "encrypted SETUP2 failed: " + error);
  // The whole range 200 to 299 passes: a 204 would also move on to Setup2Status200 and then meet
  // the parser.
  if (response->status < 200 || response->status > 299) {
    const std::string status = std::to_string(response->status);
    return fail_setup2(run, Setup2RecordFailure::Setup2Non200, status, "encrypted SETUP2 failed: " + status);
  }
  transition_setup2_record(run.setup2_machine, S::Setup2EncryptedSent, S::Setup2ResponseRead, "setup2_response_read",
                           run.lines);
  transition_setup2_record(run.setup2_machine, S::Setup2ResponseRead, S::Setup2Status200, "setup2_status_200",
                           run.lines);
  run.lines += "duVURAV_CONTRACT_PROBE_ACCEPTED: candidate=" + name +
               " action=proceed_to_parse_setup2_then_record no_rtp_yet=true\n";
  // Both bodies are stored before parsing, so a reply that fails to parse is still in the returned
  // result. The request copy has its key replaced by a fingerprint, because the result outlives
  // the wiping storage of body.
  run.result.setup2_request_body = with_key_fingerprint(body, s.stream_key);
  run.result.setup2_response_body = response->body;
  Setup2Reply reply;
  std::string parse_error;
  if (!parse_setup2_response(response->body, reply, parse_error)) {
    return fail_setup2(run, Setup2RecordFailure::Setup2BadBplist, parse_error,
                       "SETUP2 bplist parse failed: " + parse_error);
  }
  // The receiver's values go to the result here and the ports to the machine below; this stage
  // does not assign the session's own port fields. A timing_port of 0 is acceptable later on, as
  // is_setup_record_proof_complete does not look at it.
  run.result.data_port = reply.data_port;
  run.result.control_port = reply.control_port;
  run.result.timing_port = reply.timing_port;
  run.result.stream_id = reply.stream_id;
  run.result.stream_connection_id = reply.stream_connection_id;
  transition_setup2_record(run.setup2_machine, S::Setup2Status200, S::Setup2BplistParsed, "setup2_bplist_parsed",
                           run.lines);
  set_setup2_record_ports(run.setup2_machine, reply.data_port, reply.control_port, reply.timing_port);
  transition_setup2_record(run.setup2_machine, S::Setup2BplistParsed, S::ReceiverPortsExtracted,
                           "receiver_ports_extracted", run.lines);
  set_setup2_record_crypto(run.setup2_machine, s.stream_key_ready, true);
  transition_setup2_record(run.setup2_machine, S::ReceiverPortsExtracted, S::AudioCryptoMaterialReady,
                           "audio_crypto_material_ready", run.lines);
  return true;
}
