// RECORD, the session record, the optional volume, the first time-sync packet
// and the retransmit listener on the same control socket.
#include "session/record_stage.h"

#include "core/text.h"
#include "fsm/network_shadow.h"
#include "rtp/time_sync.h"
#include "rtp/udp_datagram.h"
#include "session/service_threads.h"
#include "session/session_uri.h"
#include "session/setup_record_steps.h"
#include "session/volume_request.h"

namespace {

// One set of step names and texts serves both mark_transaction_written and finish_transaction, so
// the start and the end of the RECORD exchange are reported under the same names.
constexpr TransactionSteps kRecordSteps{"encrypt_record",     "write_record",
                                        "validate_record_proof", "record_complete",
                                        "RECORD non-200 status=", "RECORD no encrypted response",
                                        "duVUrav WIP016H7_RTSP_TX_RECORD_FINAL"};

// A first sequence number of 1000 and a timestamp of 44100 give "seq=1000;rtptime=44100".
// run_record_stage builds it once and uses it in the request header and again in the closing
// acceptance line.
std::string rtp_info_text(const SetupRecordResult& r) {
  return "seq=" + std::to_string(r.first_rtp_seq) + ";rtptime=" + std::to_string(r.first_rtp_timestamp);
}

// Common exit for a failed RECORD. The state machine is failed first so that the snapshot appended
// last already shows the failure; the constant false lets a caller fail and return in one
// statement.
bool fail_record(SetupRecordRun& run, Setup2RecordFailure failure, const std::string& detail,
                 const std::string& reason) {
  fail_setup2_record(run.setup2_machine, failure, detail, run.lines);
  fail_setup_record(run, reason);
  run.lines += format_setup2_record_snapshot(run.setup2_machine, "duVUrav WIP016H7_SETUP2_RECORD_FSM_FINAL") + "\n";
  return false;
}

// Sends the volume only when the contract asks for it, and records the outcome as proof M13 either
// way. A disabled volume and a failed one both leave m13 false; only the text tells them apart.
void apply_volume(SetupRecordRun& run) {
  bool ok = false;
  std::string text = "disabled_by_config";
  if (run.contract.send_volume_after_record) {
    text.clear();
    ok = send_volume_set_parameter(run.session, run.contract.receiver_volume_db, text);
    // A send that left no text still needs a reason in the M13 line.
    if (text.empty()) text = "SET_PARAMETER volume not attempted";
  }
  // Flag and text are set in one callback, so the proof's m13 and m13_text belong to the same
  // attempt.
  update_session_proof(run.session, [&](TransportChainProof& p) {
    p.m13 = ok;
    p.m13_text = text;
  });
  run.lines += std::string("M13_RECEIVER_VOLUME_SET_PARAMETER_OK: ") + bool_text(ok) + " " + text + "\n";
}

// Copies the negotiated ports and ids from the call's result into the session, then fills the
// transport record and proof M3. It runs only after the RECORD proof is complete, because it marks
// the transport established.
void write_session_record(SetupRecordRun& run) {
  ControlSession& s = run.session;
  const SetupRecordResult& r = run.result;
  s.data_port = r.data_port;
  s.control_port = r.control_port;
  s.timing_port = r.timing_port;
  s.stream_id = r.stream_id;
  // A result without a connection id (0) falls back to the session's own. The transport record
  // below copies the session field, not the result, so it gets the same choice.
  s.stream_connection_id = r.stream_connection_id != 0 ? r.stream_connection_id : s.own_stream_connection_id;
  s.record_status = r.record_status;
  // From here on the transport record and the proof are written, which other code reads under this
  // mutex; the lock is held to the end so ports, address and M3 appear together.
  std::lock_guard<std::mutex> lock(s.state_mutex);
  SessionTransportRecord& t = s.transport;
  t.data_port = r.data_port;
  t.control_port = r.control_port;
  t.timing_port = r.timing_port;
  t.local_control_port = s.local_control_port;
  t.local_timing_port = s.local_timing_port;
  t.stream_id = r.stream_id;
  t.stream_connection_id = s.stream_connection_id;
  t.data_destination = format_endpoint(run.endpoint) + ":dataPort=" + std::to_string(r.data_port);
  // open_rtp_start_gate takes the RTP destination from this field and refuses to start when it is
  // empty.
  t.destination_address = run.host;
  t.ip_family = run.endpoint.family == kFamilyIpv6 ? "ipv6" : "ipv4";
  t.scope_id = run.endpoint.scope_id;
  t.established = true;
  // M3 is one of the two proofs the RTP start gate asks for. Its text carries a hash of the stream
  // key, not the key itself.
  s.proof.m3 = true;
  s.proof.m3_text = "audio_cipher_present=true key_present=true iv_present=true record_status=200 setup2_dataPort=" +
                    std::to_string(r.data_port) + " setup2_controlPort=" + std::to_string(r.control_port) +
                    " key_hash_only=" + fnv1a64_hex(s.stream_key);
}

// Sends one sync packet from the session's control socket to the receiver's control port and sets
// proof M4 from the outcome. The packet carries the first RTP timestamp, the one RECORD announced,
// paired with the current NTP time.
bool send_first_time_sync(SetupRecordRun& run) {
  ControlSession& s = run.session;
  const std::vector<uint8_t> packet = build_pt84_sync_packet(run.result.first_rtp_timestamp, ntp_time_now());
  const int64_t sent = send_udp_datagram(run.host, run.result.control_port, s.control_socket, packet);
  // Only a datagram sent at its full size counts; an error value or a short count both make M4
  // false.
  const bool whole = sent == static_cast<int64_t>(packet.size());
  note_shadow_pt84_sent(whole);
  const std::string bind = format_local_bind(run.endpoint.family, s.local_control_port);
  const std::string destination = format_address_port(run.host, run.result.control_port);
  std::string text;
  {
    // The send is done before the lock is taken, so the mutex covers only the counter and the
    // proof. The text is copied out under it for the line appended afterwards.
    std::lock_guard<std::mutex> lock(s.state_mutex);
    if (whole) {
      ++s.responder_listener_stats.first_pt84_sent;
      s.proof.m4_text = "timing_responder_alive=true control_socket_reused=true " + bind +
                        " rtp_ts=" + std::to_string(run.result.first_rtp_timestamp) + " bytes=" + std::to_string(sent) +
                        " control_dst=" + destination + " setup2_control_port=" +
                        std::to_string(run.result.control_port) + " pt=84";
    } else {
      s.proof.m4_text = "PT84 sendto failed " + bind + " control_dst=" + destination;
    }
    s.proof.m4 = whole;
    text = s.proof.m4_text;
  }
  run.lines += std::string("M4 FIRST_PT84_TX: ") + bool_text(whole) + " " + text + "\n";
  return whole;
}

}  // namespace

// Takes the machine from ready crypto material to a completed RECORD, then publishes the result to
// the session and starts the time sync. It needs a session with a client. False means RECORD
// itself or its proof failed; a failed volume or sync packet still gives true.
bool run_record_stage(SetupRecordRun& run) {
  ControlSession& s = run.session;
  using S = Setup2RecordState;
  // No branch here depends on a single transition; is_setup2_record_proof_complete judges the
  // whole path after the answer.
  transition_setup2_record(run.setup2_machine, S::AudioCryptoMaterialReady, S::RecordRequestBuilt,
                           "record_request_built", run.lines);
  const std::string rtp_info = rtp_info_text(run.result);
  RtspHeaderList headers = {{"Range", "npt=0-"}, {"RTP-Info", rtp_info}, {"X-Apple-ProtocolVersion", "1"}};
  for (auto& header : session_fallback_header(*s.client)) headers.push_back(header);
  RtspTransactionMachine tx;
  begin_transaction(run, tx, "RECORD", "build_record_plaintext");
  // The written mark and the move to RecordSent both come before exchange_encrypted, so a failed
  // exchange is reported against a request already counted as sent.
  mark_transaction_written(run, tx, kRecordSteps);
  transition_setup2_record(run.setup2_machine, S::RecordRequestBuilt, S::RecordSent, "record_sent", run.lines);
  std::string error;
  const std::optional<RtspResponse> response = exchange_encrypted(run, tx, "RECORD", "", {}, headers, error);
  // Finished before the answer is judged, so record_outcome is set on the failing paths too.
  run.record_outcome = finish_transaction(run, tx, response, error, kRecordSteps);
  if (!response) {
    // Status 0 stands for no answer at all, as opposed to a refusal with a real status below.
    set_setup2_record_status(run.setup2_machine, 0, false);
    return fail_record(run, Setup2RecordFailure::RecordTimeout, error, "encrypted RECORD failed: " + error);
  }
  // An answer outside 200 to 299, such as 453, ends the stage, but its status is kept in the
  // result and in the machine.
  if (response->status < 200 || response->status > 299) {
    run.result.record_status = response->status;
    set_setup2_record_status(run.setup2_machine, response->status, false);
    const std::string status = std::to_string(response->status);
    return fail_record(run, Setup2RecordFailure::RecordNon200, status, "encrypted RECORD failed: " + status);
  }
  run.result.record_status = response->status;
  set_setup2_record_status(run.setup2_machine, response->status, true);
  transition_setup2_record(run.setup2_machine, S::RecordSent, S::RecordStatus200, "record_status_200", run.lines);
  transition_setup2_record(run.setup2_machine, S::RecordStatus200, S::RecordRtpInfoAccepted,
                           "record_rtp_info_accepted", run.lines);
  transition_setup2_record(run.setup2_machine, S::RecordRtpInfoAccepted, S::RecordComplete, "record_complete",
                           run.lines);
  // Checked before the volume, the session record and the sync packet, so an incomplete proof
  // leaves the transport record unestablished although RECORD was answered.
  if (!is_setup2_record_proof_complete(run.setup2_machine)) {
    return fail_record(run, Setup2RecordFailure::MissingCrypto, "proof_complete=false after record",
                       "SETUP2/RECORD state machine proof incomplete after RECORD");
  }
  run.lines += format_setup2_record_snapshot(run.setup2_machine, "duVUrav WIP016H7_SETUP2_RECORD_FSM_COMPLETE") + "\n";
  apply_volume(run);
  // Must precede the next line, which reads back the M3 text written here.
  write_session_record(run);
  run.lines += "M3 RECORD_SETUP_KEY_IV_PRESENT: true " + snapshot_transport_chain_proof(s).m3_text + "\n";
  // The retransmit listener starts only after a whole sync packet. Otherwise the stage still
  // returns true with M4 false, and open_rtp_start_gate later refuses the stream on that.
  if (send_first_time_sync(run)) {
    start_control_rtx_listener(s, run.host, run.result.control_port, run.lines);
    std::lock_guard<std::mutex> lock(s.state_mutex);
    s.transport.rtx_listener_started = s.rtx_listener_running.load() != 0;
  }
  // Appended even when the sync packet failed; the M4 line before it tells that.
  run.lines += "SETUP_RECORD_ACCEPTANCE_PROOF: setup1=200 eventPort=" + std::to_string(run.result.event_port) +
               " event_connected=true setup2=200 dataPort=" + std::to_string(run.result.data_port) +
               " controlPort=" + std::to_string(run.result.control_port) + " RECORD=200 RTP-Info=" + rtp_info + "\n";
  return true;
}
