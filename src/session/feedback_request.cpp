/*
 * Sends one encrypted heartbeat request and turns its outcome into the M6 proof, the serializer
 * phase and a log line. The shutdown flag is looked at first, then request_mutex is taken so that
 * no other encrypted request overlaps. state_mutex is held only for short updates and never across
 * the network wait.
 */
#include "session/feedback_request.h"

#include "control/rtsp_exchange.h"
#include "core/text.h"
#include "fsm/network_shadow.h"
#include "session/session_serializer.h"
#include "session/session_uri.h"

namespace {

constexpr const char* kPrecheck = "skipped_tarn_send_first_no_zero_byte_liveness_probe";

// Leaves the M6 flag as it is and changes only its text, so a session whose heartbeat worked
// before shutdown still reports success.
bool answer_during_shutdown(ControlSession& s, std::string& lines) {
  std::lock_guard<std::mutex> lock(s.state_mutex);
  if (s.proof.m6) {
    s.proof.m6_text += " | zeVAdez feedback_not_retried_after_shutdown=true";
  } else {
    s.proof.m6_text = "zeVAdez /feedback suppressed because shutdown_in_progress=true before first heartbeat";
  }
  lines += "zeVAdez FEEDBACK_SUPPRESSED_DURING_SHUTDOWN: generation=" + std::to_string(s.generation.load()) +
           " phase=" + serializer_phase_name(s.phase) + " previous_feedback_ok=" + bool_text(s.proof.m6) + "\n";
  return s.proof.m6;
}

}  // namespace

std::optional<RtspFailureKind> control_connection_loss(const ControlSession& s) {
  if (!s.client) return std::nullopt;
  return s.client->unusable_kind;
}

bool send_feedback(ControlSession& s, std::string& lines, SocketWaitKind wait_kind) {
  // Tested before request_mutex is taken, so a call during shutdown returns without queuing behind
  // a request in flight.
  if (s.shutdown_in_progress.load()) return answer_during_shutdown(s, lines);
  std::lock_guard<std::mutex> request(s.request_mutex);
  const std::string generation = std::to_string(s.generation.load());
  // The flag may have been raised while this call waited for request_mutex, so it is read again
  // before anything is sent.
  if (s.shutdown_in_progress.load()) {
    std::lock_guard<std::mutex> state(s.state_mutex);
    lines += "zeVAdez FEEDBACK_ABORTED_BY_RACE_FREE_SHUTDOWN_FLAG: generation=" + generation + "\n";
    return s.proof.m6;
  }
  // Without a client or its cipher nothing can go out encrypted, so the heartbeat counts as failed
  // and the phase drops to Degraded whatever it was.
  if (!s.client || !is_control_cipher_installed(*s.client)) {
    std::lock_guard<std::mutex> state(s.state_mutex);
    s.proof.m6 = false;
    s.proof.m6_text = "not_sent: encrypted RTSP control cipher is not ready";
    s.phase = SerializerPhase::Degraded;
    lines += "M6 FEEDBACK_CONTROL_ONLY_OK: false " + s.proof.m6_text + " phase=Degraded\n";
    return false;
  }
  const std::string session_uri = session_request_uri(s.endpoint, s.session_uuid);
  std::string error;
  // Stays in scope until the function returns, so it covers the whole exchange below.
  const SocketWait wait = control_socket_wait(s, wait_kind);
  const std::optional<RtspResponse> response =
      send_encrypted_rtsp(*s.client, "POST", session_uri + "/feedback", "application/x-apple-binary-plist", {},
                          session_fallback_header(*s.client), error);
  // Any 2xx counts, so 204 is a success and 300 is not.
  const bool ok = response && response->status >= 200 && response->status <= 299;
  // A request that a stop cut tells nothing about the receiver: neither hard
  // nor counted in the network health shadow.
  const bool cut_by_stop = !response && s.waits.raised();
  // Hard needs no answer at all and a client marked unusable. A 500 answer is therefore a soft
  // failure, since the connection still carried it.
  const bool hard = !response && control_connection_loss(s) && !cut_by_stop;
  std::string text;
  {
    std::lock_guard<std::mutex> state(s.state_mutex);
    s.proof.m6 = ok;
    if (ok) {
      s.phase = SerializerPhase::Streaming;
      s.proof.m6_text = "first encrypted /feedback heartbeat OK status=" + std::to_string(response->status) +
                        " generation=" + generation +
                        " rtsp_control_serialized=true tarn_request=feedback_uri_content_type_bplist uri=" +
                        session_uri + " liveness_precheck=" + kPrecheck;
    } else {
      // A soft failure lowers only Streaming, so it never overwrites Recovering or another phase
      // set elsewhere. A request cut by a stop takes this soft path as well.
      if (hard) {
        s.phase = SerializerPhase::Recovering;
      } else if (s.phase == SerializerPhase::Streaming) {
        s.phase = SerializerPhase::Degraded;
      }
      s.proof.m6_text = "encrypted /feedback failed: " + (response ? std::to_string(response->status) : error) +
                        " generation=" + generation + " rtsp_control_serialized=true tarn_send_first=true uri=" +
                        session_uri + " precheck=" + kPrecheck + " hard_dead=" + bool_text(hard) +
                        " phase=" + serializer_phase_name(s.phase);
    }
    // Copied under the lock, because the shadow and the log line use the text after state_mutex is
    // released.
    text = s.proof.m6_text;
  }
  if (!cut_by_stop) note_shadow_feedback(ok, hard, text);
  lines += std::string("M6 FEEDBACK_CONTROL_ONLY_OK: ") + bool_text(ok) + " " + text + "\n";
  return ok;
}
