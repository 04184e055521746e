/*
 * Sets the receiver's volume with one encrypted SET_PARAMETER and reports the outcome as text. The
 * request mutex is held through the exchange, which keeps the cipher check valid and the request
 * apart from others that take the same mutex.
 */
#include "session/volume_request.h"

#include <algorithm>
#include <cstdio>

#include "control/rtsp_exchange.h"
#include "core/text.h"
#include "session/session_uri.h"

namespace {
// Rounds to two places, so -12.346 becomes "-12.35".
std::string two_decimals(float value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(value));
  return text;
}
}  // namespace

bool send_volume_set_parameter(ControlSession& session, float level_db, std::string& result_text) {
  std::lock_guard<std::mutex> request(session.request_mutex);
  if (!session.client || !is_control_cipher_installed(*session.client)) {
    result_text = "encrypted RTSP control cipher is not ready; SET_PARAMETER volume skipped";
    return false;
  }
  // A level of 5 is sent as 0 and one of -144 as -30; the result text shows the clamped level, not
  // the one asked for.
  const float level = std::clamp(level_db, -30.0f, 0.0f);
  // For -15.5 the body is "volume: -15.50" followed by CR LF.
  const std::string body = "volume: " + two_decimals(level) + "\r\n";
  const std::vector<uint8_t> bytes(body.begin(), body.end());
  std::string error;
  // Sent as a step of the start (after RECORD): a stop cuts its wait at once.
  const SocketWait wait = control_socket_wait(session, SocketWaitKind::CutAtRaise);
  const std::optional<RtspResponse> response =
      send_encrypted_rtsp(*session.client, "SET_PARAMETER", session_request_uri(session.endpoint, session.session_uuid),
                          "text/parameters", bytes, session_fallback_header(*session.client), error);
  // No answer at all is a failure with status=0, and the err text then comes from the send error.
  const bool ok = response && response->status >= 200 && response->status <= 299;
  result_text = "volume_db=" + two_decimals(level) +
                " content_type=text/parameters body_shape=volume_colon_db_crlf encrypted_rtsp=true status=" +
                std::to_string(response ? response->status : 0) + " ok=" + bool_text(ok);
  if (!ok) result_text += " err=" + (response ? response->status_text : error);
  return ok;
}
