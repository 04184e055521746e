/*
 * Runs one SETUP/RECORD attempt on a session whose control connection is already encrypted. It
 * marks the phase, derives the result from the contract, clears what the last session left, then
 * passes one SetupRecordRun through the endpoint, epoch, cipher and identity checks to SETUP1,
 * SETUP2 and RECORD. The first step that fails ends the chain, with its reason kept in the session
 * proof and the log. The RTP start values are drawn after the reset, which zeroes them. The
 * verdict is written when its guard leaves scope, before the result is moved out.
 */
#include "session/setup_record.h"

#include <atomic>

#include "control/hkp_client.h"
#include "core/text.h"
#include "net/receiver_choice.h"
#include "rtp/rtp_epoch.h"
#include "rtp/rtx_cache_global.h"
#include "session/connect_pair.h"
#include "session/receiver_parity.h"
#include "session/record_stage.h"
#include "session/session_serializer.h"
#include "session/session_uri.h"
#include "session/setup1_stage.h"
#include "session/setup2_stage.h"
#include "session/setup_record_run.h"
#include "session/setup_record_verdict.h"

namespace {

// Counts attempts over all sessions of the process. fetch_add returns the old value, so adding 1
// makes the first call attempt 1.
std::atomic<uint64_t> g_setup_record_attempts{0};

// The phase changes under state_mutex, and the generation read there becomes run.session_id, which
// tags both machines and the transactions of this call.
uint64_t enter_setup_record_phase(ControlSession& session, std::string& lines) {
  std::lock_guard<std::mutex> lock(session.state_mutex);
  session.phase = SerializerPhase::SetupRecord;
  const uint64_t generation = session.generation.load();
  lines += "zeVAdez SESSION_SERIALIZER_SETUP_RECORD: generation=" + std::to_string(generation) +
           " phase=SetupRecord\n";
  return generation;
}

// The SETUP stream type and the RTP payload type are separate numbers: a type 103 stream with
// payload type 96 logs 103, 96 and pt106_probe=false.
void append_bound_lines(const SetupRecordResult& r, std::string& lines) {
  lines += "duVUrav_RTP_PAYLOAD_TYPE_BOUND: setup_stream_type=" + std::to_string(r.setup_stream_type) +
           " rtp_payload_type=" + std::to_string(r.rtp_payload_type) +
           " pt106_probe=" + bool_text(r.rtp_payload_type == 106) + " namespace_guard=setup_type_is_not_rtp_payload_type\n";
  lines += "zeVAdez ALAC_LANE_SETUP_RECORD_BOUND: mode_index=" + std::to_string(r.alac_lane_mode) +
           " mode=" + r.alac_backend + " gui_authority=true env_override_applied=false force_own_alac352=" +
           bool_text(r.force_own_alac352) + "\n";
}

// Everything the previous session left behind goes; a new UUID, no key yet.
void reset_for_new_session(ControlSession& s, uint32_t frames_per_packet, std::string& lines) {
  // Services stop before the ports, key and proof they may still be using are cleared.
  stop_session_services(s);
  s.local_control_port = 0;
  s.local_timing_port = 0;
  wipe_stream_key(s);
  s.own_stream_connection_id = 0;
  reset_rtx_cache();
  {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    // m7 and m8 are carried over with their texts. The rest of the proof starts afresh, so a step
    // proven by the last session cannot pass for one of this call.
    TransportChainProof fresh = init_transport_chain_proof();
    fresh.m7 = s.proof.m7;
    fresh.m7_text = s.proof.m7_text;
    fresh.m8 = s.proof.m8;
    fresh.m8_text = s.proof.m8_text;
    s.proof = std::move(fresh);
    s.responder_listener_stats = ResponderListenerStats{};
  }
  s.rtsp_session_id.clear();
  s.event_port = 0;
  s.event_channel_connected = false;
  s.data_port = s.control_port = s.timing_port = 0;
  s.stream_id = 0;
  s.stream_connection_id = 0;
  s.record_status = 0;
  s.first_rtp_seq = 0;
  s.first_rtp_timestamp = 0;
  s.ssrc = 0;
  s.session_uuid = make_session_uuid();
  {
    // The transport record is built from the UUID made just above. Its frames_per_packet and the
    // session's copy below must agree; both take the value from the result, where a contract's 0
    // has already become 352.
    std::lock_guard<std::mutex> lock(s.state_mutex);
    s.transport = init_session_transport_record(s.session_uuid);
    s.transport.frames_per_packet = frames_per_packet;
  }
  s.frames_per_packet = frames_per_packet;
  lines += "zeVAdez PER_SESSION_RESET: new_session_uuid=" + s.session_uuid +
           " stream_key_regenerated=true streamConnectionID_regenerated=true sockets_rebound=true "
           "rtx_cache_cleared=true\n";
}

bool same_endpoint(const NetworkEndpoint& a, const NetworkEndpoint& b) {
  return a.family == b.family && a.address == b.address && a.port == b.port;
}

// The endpoint of the live connection wins, and a new lookup is made just when there is none.
// endpoint_state is set on both outcomes, so it tells a missing endpoint from a selected one.
bool lock_endpoint(SetupRecordRun& run) {
  const bool prefer_ipv6 = run.contract.prefer_ipv6;
  std::optional<NetworkEndpoint> endpoint = run.session.endpoint;
  const char* source = "hkp_connected_endpoint";
  if (!endpoint) {
    endpoint = resolve_raop_endpoint(run.receiver, prefer_ipv6);
    source = "fresh_selection";
  }
  if (!endpoint) {
    run.endpoint_state = "EndpointMissing";
    return fail_setup_record(run, std::string("no RAOP IPv4/IPv6 endpoint; SETUP/RECORD not attempted prefer_ipv6=") +
                                      bool_text(prefer_ipv6));
  }
  run.endpoint = *endpoint;
  const char* family = ip_family_name(endpoint->family);
  run.endpoint_state = std::string("EndpointSelected:") + family;
  run.lines += std::string("zeVAdez IP_FAMILY_SETUP_RECORD_ENDPOINT_LOCK: selected_family=") + family +
               " endpoint=" + format_endpoint(*endpoint) + " source=" + source +
               " prefer_ipv6=" + bool_text(prefer_ipv6) + "\n";
  return true;
}

// The receiver is resolved again for the family the connection actually uses:
// an IPv6 preference that fell back to IPv4 at connect must not make the
// bound IPv4 endpoint look stale.
bool check_network_epoch(SetupRecordRun& run) {
  ControlSession& s = run.session;
  const bool connected_ipv6 = s.endpoint ? s.endpoint->family == kFamilyIpv6 : run.contract.prefer_ipv6;
  const std::optional<NetworkEndpoint> current = resolve_raop_endpoint(run.receiver, connected_ipv6);
  // Without a bound endpoint this is false whatever the lookup finds, so a fresh_selection made by
  // lock_endpoint stops at this check.
  const bool endpoint_match = s.endpoint && current && same_endpoint(*s.endpoint, *current);
  const std::string identity = receiver_identity_text(run.receiver);
  // Two empty identities do not count as a match, since they would prove nothing about the
  // receiver.
  const bool identity_match = !s.receiver_identity.empty() && !identity.empty() && s.receiver_identity == identity;
  run.lines += "duVUrav RC3A_RECEIVER_NETWORK_EPOCH_SETUP1_GUARD: receiver_network_generation=" +
               std::to_string(s.receiver_network_generation) + " endpoint_match=" + bool_text(endpoint_match) +
               " identity_match=" + bool_text(identity_match) +
               " bound_endpoint=" + (s.endpoint ? format_endpoint(*s.endpoint) : std::string("none")) +
               " current_endpoint=" + (current ? format_endpoint(*current) : std::string("none")) +
               " same_hkp_socket_required=true\n";
  if (s.receiver_network_generation != 0 && endpoint_match && identity_match) return true;
  return fail_setup_record(run, "RC3A receiver-network epoch mismatch before SETUP1; stale endpoint/session rejected");
}

// One epoch fills the result, the session and its transport record, so the three agree. If this
// ran before reset_for_new_session, the session and transport values would be lost.
void bind_first_rtp_values(SetupRecordRun& run) {
  const RtpEpoch epoch = make_initial_rtp_epoch();
  ControlSession& s = run.session;
  run.result.first_rtp_seq = s.first_rtp_seq = s.transport.first_rtp_seq = epoch.sequence;
  run.result.first_rtp_timestamp = s.first_rtp_timestamp = s.transport.first_rtp_timestamp = epoch.timestamp;
  run.result.ssrc = s.ssrc = s.transport.ssrc = epoch.ssrc;
}

bool prepare_and_run(SetupRecordRun& run) {
  run.lines += "duVUrav WIP016H9_CONTROL_PLANE_SOAK_TRACE_BEGIN: attempt=" + std::to_string(run.attempt) +
               " session_id=" + std::to_string(run.session_id) +
               " verdict_after_every_setup_record_exit=true no_behavior_change=true\n";
  run.lines += "duVUrav WIP016H7_CONTROL_PLANE_FSM_WIRED: setup1_event_setup2=true setup2_record_proof=true "
               "event_channel=true rtsp_transaction=true hard_gates=true no_rtp_until_record_complete=true " +
               format_setup1_event_snapshot(run.setup1_machine, "setup1_event_fsm") + " " +
               format_setup2_record_snapshot(run.setup2_machine, "setup2_record_fsm") + "\n";
  if (!lock_endpoint(run) || !check_network_epoch(run)) return false;
  run.host = endpoint_socket_host(run.endpoint);
  run.lines += std::string("zeVAdez IP_FAMILY_PLAYBACK_ENDPOINT_SELECTED: prefer_ipv6=") +
               bool_text(run.contract.prefer_ipv6) + " selected_family=" + ip_family_name(run.endpoint.family) +
               " endpoint=" + format_endpoint(run.endpoint) + " host_for_uri=" + run.host + "\n";
  bind_first_rtp_values(run);
  // The null test comes first because the cipher check dereferences the client. Without a cipher
  // the call ends before SETUP1, so the stream key is not sent in the clear.
  if (!run.session.client || !is_control_cipher_installed(*run.session.client)) {
    return fail_setup_record(run, "encrypted RTSP control cipher is not ready; SETUP1/SETUP2/RECORD refused");
  }
  // && stops at the first false, so SETUP2 runs after a successful SETUP1 and RECORD after a
  // successful SETUP2. Reordering these calls would break that.
  return check_receiver_identity(run) && run_setup1_stage(run) && run_setup2_stage(run) && run_record_stage(run);
}

}  // namespace

SetupRecordResult setup_record_current_session(ControlSession& session, const ReceiverRecord& receiver,
                                               const StreamContract& contract, std::string& lines) {
  SetupRecordRun run(session, receiver, contract, lines);
  run.session_id = enter_setup_record_phase(session, lines);
  run.result = setup_record_result_for(contract);
  append_bound_lines(run.result, lines);
  reset_for_new_session(session, run.result.frames_per_packet, lines);
  run.attempt = g_setup_record_attempts.fetch_add(1) + 1;
  reset_setup1_event(run.setup1_machine, run.session_id, "setup_record_current_session_begin");
  reset_setup2_record(run.setup2_machine, run.session_id, "setup_record_current_session_begin");
  {
    // The inner scope makes the verdict's destructor run before the return below moves run.result
    // away; otherwise it could read moved-from strings and vectors. It also runs while an
    // exception from prepare_and_run unwinds. The bool is dropped because a failure is already
    // recorded in the proof and the log.
    VerdictOnExit verdict{run};
    (void)prepare_and_run(run);
  }
  return std::move(run.result);
}
