#include "session/teardown.h"

#include "control/rtsp_exchange.h"
#include "net/tcp_connect.h"
#include "session/session_serializer.h"

namespace {

// request_mutex held.
void send_teardown_if_allowed(ControlSession& session, std::string& lines) {
  const bool cipher = session.client && is_control_cipher_installed(*session.client);
  if (!cipher || session.teardown_sent.exchange(true)) {
    lines += session.teardown_sent.load()
                 ? "TEARDOWN skipped: already sent or deliberately skipped by zeVAdez session serializer.\n"
                 : "TEARDOWN skipped: encrypted RTSP control cipher not installed.\n";
    return;
  }
  std::string liveness;
  // A connection whose last request timed out or failed may still deliver that
  // answer, and a receiver that stopped answering would hold TEARDOWN for the
  // whole I/O time-out: the session is closed locally instead.
  const bool usable = session.client->unusable_reason.empty();
  if (!usable) liveness = "unusable_after_failed_request: " + session.client->unusable_reason;
  if (!usable || !check_socket_alive(session.client->sock, liveness)) {
    set_session_phase(session, SerializerPhase::Closed);
    lines += "TEARDOWN skipped: RTSP TCP control socket already dead; " + liveness +
             " zeVAdez shutdown_warning=false rtsp_control_serialized=true local_cleanup_only=true\n";
    return;
  }
  std::string error;
  std::optional<RtspResponse> response;
  {
    // A courtesy to the receiver, not a condition of ending: after a stop it
    // has a short bound of its own, and a stop that comes while it waits cuts it.
    const SocketWait wait = control_socket_wait(session, SocketWaitKind::Courtesy);
    response = send_encrypted_rtsp(*session.client, "TEARDOWN", "*", "", {}, {}, error);
  }
  set_session_phase(session, SerializerPhase::TeardownSent);
  if (response) {
    lines += "TEARDOWN encrypted RTSP sent: status=" + std::to_string(response->status) +
             " zeVAdez rtsp_control_serialized=true liveness_precheck=" + liveness + "\n";
  } else {
    lines += "TEARDOWN encrypted RTSP skipped/failed: " + error +
             " zeVAdez shutdown_warning=true rtsp_control_serialized=true liveness_precheck=" + liveness + "\n";
  }
}

}  // namespace

bool teardown_and_disconnect(ControlSession& session, std::string& lines) {
  expect_control_lock_held(session);  // closes the control socket
  shutdown_session_serializer(session, lines);
  {
    std::lock_guard<std::mutex> request(session.request_mutex);
    send_teardown_if_allowed(session, lines);
  }
  stop_session_services(session);
  session.connected = false;
  lines += "duVUrav RC3A_RECEIVER_NETWORK_EPOCH_INVALIDATED: receiver_network_generation=" +
           std::to_string(session.receiver_network_generation) +
           " old_endpoint=" + (session.endpoint ? format_endpoint(*session.endpoint) : std::string("none")) +
           " reason=disconnect_or_retry encrypted_material_not_reusable=true\n";
  session.endpoint.reset();
  session.receiver_network_generation = 0;
  session.receiver_identity.clear();
  session.receiver_hostname.clear();
  session.client.reset();
  wipe_stream_key(session);
  {
    std::lock_guard<std::mutex> state(session.state_mutex);
    session.phase = SerializerPhase::Parked;
    session.shutdown_in_progress.store(false);
  }
  lines += "zeVAdez SESSION_SERIALIZER_PARKED: generation=" + std::to_string(session.generation.load()) +
           " phase=Parked sockets_closed=true\n";
  return true;
}
