/*
 * Sends one encrypted FLUSH that tells the receiver where the stream continues, and moves the
 * session phase according to the answer. The request mutex is held from the cipher check to the
 * phase change, so no other request that takes it can come between them. Every path appends one
 * line to the caller's text.
 */
#include "session/soft_flush.h"

#include "control/rtsp_exchange.h"
#include "core/text.h"
#include "session/session_uri.h"

bool send_soft_flush_reanchor(ControlSession& s, uint16_t seq, uint32_t rtptime, std::string& lines) {
  std::lock_guard<std::mutex> request(s.request_mutex);
  if (!s.client || !is_control_cipher_installed(*s.client)) {
    // Nothing is sent without a cipher, yet the phase still changes, because the caller's stream
    // cannot be re-anchored this way.
    set_session_phase(s, SerializerPhase::Recovering);
    lines += "zeVAdez RTSP_SOFT_FLUSH_REANCHOR_SKIPPED: reason=control_cipher_not_ready action=full_rebuild_required\n";
    return false;
  }
  const std::string uri = session_request_uri(s.endpoint, s.session_uuid);
  // For sequence 100 and timestamp 35200 this gives "seq=100;rtptime=35200".
  const std::string rtp_info = "seq=" + std::to_string(seq) + ";rtptime=" + std::to_string(rtptime);
  RtspHeaderList headers = {{"RTP-Info", rtp_info}};
  for (auto& header : session_fallback_header(*s.client)) headers.push_back(header);
  std::string error;
  // A named local, so that it lasts through the send below.
  const SocketWait wait = control_socket_wait(s, SocketWaitKind::CutAfterGrace);
  const std::optional<RtspResponse> response = send_encrypted_rtsp(*s.client, "FLUSH", uri, "", {}, headers, error);
  // A missing answer counts as failure, like a status outside 200 to 299; the line then shows
  // status=0 and the send error in place of the status text.
  const bool ok = response && response->status >= 200 && response->status <= 299;
  set_session_phase(s, ok ? SerializerPhase::Streaming : SerializerPhase::Recovering);
  lines += std::string("zeVAdez RTSP_SOFT_FLUSH_REANCHOR: ok=") + bool_text(ok) +
           " status=" + std::to_string(response ? response->status : 0) + " uri=" + uri + " RTP-Info=" + rtp_info +
           " control_alive_precheck=false detail=skipped_tarn_send_first_no_zero_byte_liveness_probe"
           " policy=tarn_send_first_flush_when_rtsp_call_succeeds_rebuild_when_call_fails"
           " marker_next_packet_required=true tarn_reference=flush_with_info_seq_rtptime";
  if (!ok) lines += " err=" + (response ? response->status_text : error);
  lines += "\n";
  return ok;
}
