/*
 * Decides whether a recorded session may send RTP and gathers what the stream handle is bound
 * with. Proofs and status are checked first, then the destination address; each refusal appends
 * its reason and returns nothing. Once both pass, the settings are merged from the call's result
 * and the session.
 */
#include "session/rtp_start_gate.h"

#include "rtp/rtx_cache_global.h"
#include "session/rtp_start_texts.h"

std::optional<RtpStartSettings> open_rtp_start_gate(ControlSession& session, const SetupRecordResult& result,
                                                    std::string& lines) {
  // One consistent copy: the service threads write the proof under state_mutex.
  const TransportChainProof proof = snapshot_transport_chain_proof(session);
  if (result.record_status != 200 || result.data_port == 0 || !proof.m3 || !proof.m4) {
    // M3 covers both the key and the IV, so it is passed for both arguments.
    lines += format_rtp_start_refused(result, proof.m3, proof.m3, proof.m4,
                                      "runtime_start_streaming_live_owned_existing_gate") +
             "\nRTP START BLOCKED: M3/M4 or RECORD/SETUP2 not proven. No RTP sender is started.\n";
    return std::nullopt;
  }
  std::string destination;
  uint32_t session_frames = 352;
  {
    // The transport record is shared, so both values are copied in one locked step and used after
    // the lock is released.
    std::lock_guard<std::mutex> lock(session.state_mutex);
    destination = session.transport.destination_address;
    session_frames = session.transport.frames_per_packet;
  }
  if (destination.empty()) {
    lines += "WIP016H9_RTP_START_REFUSED: gate_owner=runtime_start_streaming_live_owned_destination "
             "fsm=rtp_destination_ip_missing allow_rtp=false no_transport_change=true\n"
             "RTP START BLOCKED: missing RTP destination IP.\n";
    return std::nullopt;
  }
  // Placed after both refusals: a refused start leaves the cache as it was, and a passed one
  // begins without packets of an earlier stream.
  reset_rtx_cache();
  RtpStartSettings s;
  s.data.data_address = destination;
  s.data.data_port = result.data_port;
  s.data.epoch = RtpEpoch{result.first_rtp_seq, result.first_rtp_timestamp, result.ssrc, "RECORD accepted epoch"};
  s.data.stream_key = session.stream_key;
  s.data.proof = proof;
  // The result's frame count wins when set: 1024 there is used as it is, while 0 falls back to the
  // session's, for example 352.
  s.data.frames_per_packet = static_cast<int32_t>(result.frames_per_packet != 0 ? result.frames_per_packet
                                                                                : session_frames);
  s.data.force_own_alac352 = result.force_own_alac352;
  s.data.lane_mode = static_cast<int32_t>(result.alac_lane_mode);
  s.data.stream_type = static_cast<int32_t>(result.setup_stream_type);
  s.data.t103_preroll_frames = result.t103_preroll_frames;
  s.data.t103_burst_rate_x1000 = result.burst_rate_x1000;
  s.data.receiver_latency_frames = result.receiver_latency_frames;
  s.data.payload_type = result.rtp_payload_type;
  // Control packets go to the same address as the audio; only the port differs.
  s.control.control_address = destination;
  s.control.control_port = result.control_port;
  s.control.local_control_port = session.local_control_port;
  // The session's existing control socket is handed on, not a new one.
  s.control.control_socket = session.control_socket;
  s.alac_backend = result.alac_backend;
  return s;
}
