/*
 * Holds the lifetime and the small shared operations of the control session: its identity at
 * construction, locked access to phase and proof, and the ordered shutdown of its helper threads
 * and local sockets. The destructor runs that same shutdown, so it has to work on a session that
 * was already stopped.
 */
#include "session/control_session.h"

#include <cassert>

#include "net/tcp_connect.h"
#include "platform/mutex_owner.h"
#include "pipeline/stream_handle.h"
#include "session/owned_thread.h"

// The transport record copies session_uuid, which works because that member is declared before
// transport and is therefore initialised first.
ControlSession::ControlSession()
    : session_uuid(make_session_uuid()), transport(init_session_transport_record(session_uuid)) {}

ControlSession::~ControlSession() { stop_session_services(*this); }

SessionTransportRecord init_session_transport_record(const std::string& session_uuid) {
  SessionTransportRecord record;
  record.session_uuid = session_uuid;
  return record;
}

TransportChainProof snapshot_transport_chain_proof(ControlSession& session) {
  std::lock_guard<std::mutex> lock(session.state_mutex);
  return session.proof;
}

void store_bonjour_endpoint_proofs(ControlSession& session, const TransportChainProof& source) {
  // Given the session's own proof there is nothing to copy, and the source would otherwise be read
  // as it is overwritten.
  if (&source == &session.proof) return;
  update_session_proof(session, [&](TransportChainProof& proof) {
    proof.m7 = source.m7;
    proof.m7_text = source.m7_text;
    proof.m8 = source.m8;
    proof.m8_text = source.m8_text;
  });
}

void set_session_phase(ControlSession& session, SerializerPhase phase) {
  std::lock_guard<std::mutex> lock(session.state_mutex);
  session.phase = phase;
}

void expect_control_lock_held([[maybe_unused]] const ControlSession& session) {
  // A session without a guard passes. With NDEBUG defined the whole check vanishes, so nothing may
  // depend on it at run time.
  assert(session.guard == nullptr || mutex_held_by_caller(*session.guard));
}

SocketWait control_socket_wait(ControlSession& session, SocketWaitKind kind) {
  expect_control_lock_held(session);
  return SocketWait(&session.waits, session.client->sock, kind);
}

void stop_session_services(ControlSession& session) {
  if (session.control_socket_borrower != nullptr) {
    (void)close_stream_handle(*session.control_socket_borrower);
    session.control_socket_borrower = nullptr;
  }
  // Both threads are joined before the sockets close, so neither can use a descriptor number that
  // has been closed and given out again.
  stop_control_rtx_listener(session);
  stop_timing_responder(session);
  // Resetting to -1 keeps a second call, such as the destructor's, from closing a number that now
  // belongs to something else.
  for (int* sock : {&session.control_socket, &session.timing_socket, &session.event_socket}) {
    close_socket_if_valid(*sock);
    *sock = -1;
  }
}

void stop_control_rtx_listener(ControlSession& session) {
  stop_owned_thread(session.rtx_listener_running, session.rtx_listener_thread);
}

void stop_timing_responder(ControlSession& session) {
  stop_owned_thread(session.timing_responder_running, session.timing_responder_thread);
}

void wipe_stream_key(ControlSession& session) {
  wipe_rtp_stream_key(session.stream_key);
  session.stream_key_ready = false;
}

void release_control_socket_borrower(ControlSession& session, const StreamHandle& handle) {
  // A handle that is not the current borrower changes nothing, so destroying an old handle cannot
  // unhook a newer one.
  if (session.control_socket_borrower == &handle) session.control_socket_borrower = nullptr;
}
