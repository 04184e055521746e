// SETUP1 and the event channel: the stream key and connection id of the
// session, the timing socket with its responder, the encrypted SETUP1, its
// event port and the plain TCP event connection.
#include "session/setup1_stage.h"

#include <openssl/rand.h>

#include "control/rtsp_exchange.h"
#include "control/setup_plist.h"
#include "core/clock.h"
#include "core/text.h"
#include "core/wire_bytes.h"
#include "net/tcp_connect.h"
#include "rtp/udp_datagram.h"
#include "session/service_threads.h"
#include "session/session_uri.h"
#include "session/setup1_bplist_check.h"
#include "session/setup_record_steps.h"

namespace {

constexpr const char* kBinaryPlist = "application/x-apple-binary-plist";

// Shared by mark_transaction_written and finish_transaction, so both halves of the exchange report
// under one set of names.
constexpr TransactionSteps kSetup1Steps{"encrypt_setup1",     "write_setup1",
                                        "validate_setup1_proof", "setup1_complete",
                                        "SETUP1 non-200 status=", "SETUP1 no encrypted response",
                                        "duVUrav WIP016H7_RTSP_TX_SETUP1_FINAL"};

// The stream key comes only from the strong random source: when it fails the
// session fails, with no weaker fallback.
bool draw_session_secrets(ControlSession& s) {
  // Key and connection id are drawn once per session: a second run of the stage finds them set and
  // keeps them.
  if (!s.stream_key_ready) {
    // RAND_bytes reports success with 1 alone; any other result wipes the buffer, and the ready
    // flag stays false.
    if (RAND_bytes(s.stream_key.data(), static_cast<int>(s.stream_key.size())) != 1) {
      wipe_stream_key(s);
      return false;
    }
    s.stream_key_ready = true;
  }
  // Zero means "not drawn yet", so it must not be stored as an id. Unlike the key, the id may fall
  // back to the low 32 bits of the millisecond clock, and to 1 if those are zero too. Random bytes
  // 00 00 00 2a give 42 and need no fallback.
  if (s.own_stream_connection_id == 0) {
    uint8_t bytes[4] = {};
    uint32_t id = 0;
    if (RAND_bytes(bytes, sizeof(bytes)) == 1) id = get_be32(bytes, 0);
    if (id == 0) id = static_cast<uint32_t>(unix_time_ms());
    s.own_stream_connection_id = id != 0 ? id : 1;
  }
  return true;
}

// Reads what the client kept of its last request, so it has to run after the SETUP1 exchange and
// before another request replaces those fields.
void append_request_diagnostics(SetupRecordRun& run, const std::vector<uint8_t>& body) {
  const HkpClient& c = *run.session.client;
  const std::vector<uint8_t> head(c.last_request_head.begin(), c.last_request_head.end());
  const std::vector<uint8_t>& frame = c.cipher.last_frame;
  run.lines += "zeVAdez RTSP_HEADER_PARITY SETUP1: method=" + c.last_request_method +
               " cseq=" + std::to_string(c.last_request_cseq) + " head_len=" + std::to_string(head.size()) +
               " plaintext_len=" + std::to_string(c.last_request_bytes.size()) + " head_fnv64=" + fnv1a64_hex(head) +
               " plaintext_fnv64=" + fnv1a64_hex(c.last_request_bytes) +
               " head_first256=" + hex_dump_prefix(head, 256) + " tarn_exact_build_rtsp_request_head=true\n";
  run.lines += "zeVAdez RTSP_CIPHER_EXPOSURE SETUP1: disk_sidecar_enabled=false release_default=disabled plaintext_len=" +
               std::to_string(c.last_request_bytes.size()) +
               " ciphertext_len=" + std::to_string(c.cipher.last_ciphertext.size()) +
               " tag_len=" + std::to_string(c.cipher.last_tag.size()) + " frame_len=" + std::to_string(frame.size()) +
               "\n";
  // The frame can be shorter than its length header, for instance empty; both readings then print
  // 0 and no byte is touched.
  const bool two = frame.size() >= 2;
  const std::vector<uint8_t> len_bytes = two ? std::vector<uint8_t>(frame.begin(), frame.begin() + 2)
                                             : std::vector<uint8_t>{};
  // Prints the frame's length header read both ways. Bytes 03 02 give 3 + 2 * 256 = 515 as
  // little-endian and 3 * 256 + 2 = 770 as big-endian. Equal bytes such as 02 02 give 514 either
  // way and prove nothing about the order, which is what the ambiguous flag marks.
  run.lines += "zeVAdez ENDIAN_BYTE_CONTRACT SETUP1: " + check_setup1_bplist(body, run.session.local_timing_port) +
               " rtsp_len_header_hex=" + hex_dump_prefix(len_bytes, 2) +
               " rtsp_len_little_endian_dec=" + std::to_string(two ? frame[0] | frame[1] << 8 : 0) +
               " rtsp_len_big_endian_interpretation_dec=" + std::to_string(two ? frame[0] << 8 | frame[1] : 0) +
               " rtsp_plaintext_len=" + std::to_string(c.last_request_bytes.size()) +
               " rtsp_len_hex_ambiguous=" + bool_text(two && frame[0] == frame[1]) +
               " asymmetric_le_example_len515=0302 control_nonce_counter_little_endian_bytes4_11=" +
               hex_dump_prefix(c.cipher.last_nonce, 12) + "\n";
}

// Sends SETUP1 and returns true only for a 2xx answer. The response and the error text go back
// through the parameters, because fail_setup1_exchange needs them to tell a refusal from silence.
bool send_setup1(SetupRecordRun& run, const std::vector<uint8_t>& body, std::optional<RtspResponse>& response,
                 std::string& error) {
  ControlSession& s = run.session;
  transition_setup1_event(run.setup1_machine, Setup1EventState::Idle, Setup1EventState::Setup1RequestBuilt,
                          "build_setup1_bplist", run.lines);
  RtspTransactionMachine tx;
  begin_transaction(run, tx, "SETUP1", "build_rtsp_plaintext");
  mark_transaction_written(run, tx, kSetup1Steps);
  // Recorded before the exchange starts, so a failure in it is booked from the sent state.
  transition_setup1_event(run.setup1_machine, Setup1EventState::Setup1RequestBuilt,
                          Setup1EventState::Setup1EncryptedSent, "send_encrypted_setup1", run.lines);
  run.lines += "SETUP1 ENCRYPTED_TX: uri=" + run.uri + " body_len=" + std::to_string(body.size()) +
               " first64=" + hex_dump_prefix(body, 64) + " timingPort=" + std::to_string(s.local_timing_port) +
               " timing_responder_started_before_setup1=true content_type=" + kBinaryPlist +
               " setup1_deviceID=" + receiver_device_id(run.checked_receiver) + " tarn_bplist_key_first_refs=true\n";
  response = exchange_encrypted(run, tx, "SETUP", kBinaryPlist, body, {}, error);
  run.setup1_outcome = finish_transaction(run, tx, response, error, kSetup1Steps);
  // Diagnostics and request body are stored before the verdict, so a refused or unanswered SETUP1
  // leaves them as well.
  append_request_diagnostics(run, body);
  run.result.setup1_request_body = body;
  // The test for a response comes first; an empty optional must not be dereferenced.
  return response && response->status >= 200 && response->status <= 299;
}

// Books a failed exchange in the event machine and in the run, and returns false so the stage can
// pass the result straight on. With a response the detail is its status, reason and first 64 body
// bytes; without one it is the exchange's error text.
bool fail_setup1_exchange(SetupRecordRun& run, const std::optional<RtspResponse>& response, const std::string& error) {
  std::string detail = error;
  if (response) {
    detail = std::to_string(response->status) + " reason=" + response->status_text +
             " body_first64=" + hex_dump_prefix(response->body, 64);
  }
  // Any exchange without a response is filed as Timeout, whatever the error text says.
  fail_setup1_event(run.setup1_machine, response ? Setup1EventFailure::Non200 : Setup1EventFailure::Timeout, detail,
                    run.lines);
  fail_setup_record(run, "encrypted SETUP1 failed with cipher_direction=" +
                             control_cipher_direction_text(*run.session.client) + ": " + detail +
                             "; same-socket retry is intentionally forbidden after encrypted SETUP failure; "
                             "cold-start recovery must disconnect and rebuild a fresh TCP/HKP/SETUP session. For an "
                             "alternate-key diagnostic, restart the app with ZEVADEZ_RTSP_CIPHER_DIRECTION=swapped so "
                             "pairing and SETUP1 run on a fresh TCP/HKP session.");
  // Taken last, so the snapshot already contains the failure.
  run.lines += format_setup1_event_snapshot(run.setup1_machine, "duVUrav WIP016H7_SETUP1_EVENT_FSM_FINAL") + "\n";
  return false;
}

// Opens the TCP connection to the port SETUP1 returned and leads both machines to the states that
// SETUP2 requires. Needs s.event_port set and the setup machine at Setup1EventPortExtracted.
bool connect_event_channel(SetupRecordRun& run) {
  ControlSession& s = run.session;
  using S = Setup1EventState;
  // When the receiver gave no session id, "1" stands in, the same value session_fallback_header
  // sends in that case.
  s.rtsp_session_id = s.client->session_id.empty() ? "1" : s.client->session_id;
  s.transport.rtsp_session_id = s.rtsp_session_id;
  // Reset before the connect attempt, so success and failure alike are booked on a fresh channel
  // record.
  reset_event_channel(run.event_channel, run.session_id, true, "setup1_returned_event_port");
  transition_setup1_event(run.setup1_machine, S::Setup1EventPortExtracted, S::EventTcpConnecting,
                          "event_tcp_connect_begin", run.lines);
  if (!connect_tcp_endpoint(run.host, s.event_port, s.event_socket)) {
    const std::string detail = "eventPort=" + std::to_string(s.event_port);
    // Channel, setup machine and run each get the failure; the stage returns at once afterwards
    // and adds no report of its own.
    fail_event_channel(run.event_channel, EventChannelFailure::ConnectFail, detail, run.lines);
    fail_setup1_event(run.setup1_machine, Setup1EventFailure::EventConnectFail, detail, run.lines);
    fail_setup_record(run, "SETUP1 eventPort returned but event channel connect failed");
    run.lines += format_event_channel_snapshot(run.event_channel, "duVUrav WIP016H7_EVENT_CHANNEL_FSM_FINAL") + "\n";
    return false;
  }
  s.event_channel_connected = true;
  transition_event_channel(run.event_channel, EventChannelState::Connecting, EventChannelState::Connected,
                           "event_tcp_connected", run.lines);
  // Alive follows directly from the TCP connect; no data has passed on the channel at this point.
  transition_event_channel(run.event_channel, EventChannelState::Connected, EventChannelState::Alive,
                           "event_channel_alive_plain_tcp", run.lines);
  transition_setup1_event(run.setup1_machine, S::EventTcpConnecting, S::EventTcpConnected, "event_tcp_connected",
                          run.lines);
  // Each transition names the state it leaves, so these calls must stay in order, each starting
  // where the previous one ended.
  transition_setup1_event(run.setup1_machine, S::EventTcpConnected, S::EventReady, "event_ready", run.lines);
  transition_setup1_event(run.setup1_machine, S::EventReady, S::Setup2Allowed, "setup2_allowed_after_event",
                          run.lines);
  run.lines += "SETUP1 EVENT_CHANNEL_CONNECTED: dst=" + run.host + ":" + std::to_string(s.event_port) + "\n";
  return true;
}

}  // namespace

// Runs the stage from the secrets to the open event channel and returns true only when both
// machines allow SETUP2. Results such as the request URI, the two SETUP1 bodies and the event port
// stay in the run for the steps that follow.
bool run_setup1_stage(SetupRecordRun& run) {
  ControlSession& s = run.session;
  // Comes first, so without a key no service is stopped, no socket opened and nothing sent.
  if (!draw_session_secrets(s)) {
    return fail_setup_record(run, "system random source failed; stream key not generated, SETUP1 refused");
  }
  // A responder from an earlier run works on timing_socket, so it must be gone before that socket
  // is opened again.
  stop_session_services(s);
  // The port must be bound before the body is built, because SETUP1 carries local_timing_port to
  // the receiver.
  if (!open_control_udp_socket(s.timing_socket, s.local_timing_port, run.endpoint.family)) {
    return fail_setup_record(run, "failed to bind local timing UDP socket before SETUP1");
  }
  // Started before the request goes out, so a timing query sent as soon as the receiver learns the
  // port finds a thread to answer it.
  start_timing_responder(s, run.host, run.lines);
  run.uri = session_request_uri(run.endpoint, s.session_uuid);
  // The list's offsets are single bytes: an identity too long for them leaves
  // no body, and an empty SETUP1 would only earn a 400 that blames nothing.
  const std::vector<uint8_t> body = build_setup1_body(run.checked_receiver, s.session_uuid, s.local_timing_port);
  if (body.empty()) {
    return fail_setup_record(run, "SETUP1 body not built; deviceID of " +
                                      std::to_string(receiver_device_id(run.checked_receiver).size()) +
                                      " characters does not fit the SETUP1 property list, SETUP1 refused");
  }

  std::optional<RtspResponse> response;
  std::string error;
  if (!send_setup1(run, body, response, error)) return fail_setup1_exchange(run, response, error);

  using S = Setup1EventState;
  // From here on the response is known to be present with a 2xx status, since send_setup1 returned
  // true.
  transition_setup1_event(run.setup1_machine, S::Setup1EncryptedSent, S::Setup1ResponseRead, "setup1_response_read",
                          run.lines);
  transition_setup1_event(run.setup1_machine, S::Setup1ResponseRead, S::Setup1Status200, "setup1_status_200",
                          run.lines);
  // Kept before parsing, so a body that cannot be parsed is still in the result.
  run.result.setup1_response_body = response->body;
  uint16_t event_port = 0;
  std::string parse_error;
  // Parses into a local, so a failed parse leaves the session's event port as it was.
  if (!parse_setup1_response(response->body, event_port, parse_error)) {
    fail_setup1_event(run.setup1_machine, Setup1EventFailure::BadBplist, parse_error, run.lines);
    fail_setup_record(run, "SETUP1 bplist parse failed: " + parse_error);
    run.lines += format_setup1_event_snapshot(run.setup1_machine, "duVUrav WIP016H7_SETUP1_EVENT_FSM_FINAL") + "\n";
    return false;
  }
  transition_setup1_event(run.setup1_machine, S::Setup1Status200, S::Setup1BplistParsed, "setup1_bplist_parsed",
                          run.lines);
  // The port is needed in three places: the result, the session, from which connect_event_channel
  // reads it, and the setup machine.
  run.result.event_port = s.event_port = event_port;
  set_setup1_event_port(run.setup1_machine, event_port);
  transition_setup1_event(run.setup1_machine, S::Setup1BplistParsed, S::Setup1EventPortExtracted,
                          "setup1_event_port_extracted", run.lines);
  // The failure has already been recorded and logged inside the call.
  if (!connect_event_channel(run)) return false;
  // The transitions above are made without looking at a result, so this is the point where a
  // machine that did not follow them holds SETUP2 back. Both must agree, and the message carries
  // both snapshots to show which one did not.
  if (!is_setup1_event_setup2_allowed(run.setup1_machine) || !is_event_channel_ready_for_setup2(run.event_channel)) {
    return fail_setup_record(run, "SETUP2 blocked by state machine: " +
                                      format_setup1_event_snapshot(run.setup1_machine, "setup1_event") + " " +
                                      format_event_channel_snapshot(run.event_channel, "event_channel"));
  }
  run.lines += format_setup1_event_snapshot(run.setup1_machine, "duVUrav WIP016H7_SETUP1_EVENT_FSM_READY") + " " +
               format_event_channel_snapshot(run.event_channel, "duVUrav WIP016H7_EVENT_CHANNEL_FSM_READY") + "\n";
  return true;
}
