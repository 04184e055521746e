#include "session/control_session.h"

#include <exception>

ControlSession::ControlSession() = default;

ControlSession::~ControlSession() {
  rtx_listener_running.exchange(0);
  if (rtx_listener_thread.joinable()) rtx_listener_thread.join();
  timing_responder_running.exchange(0);
  if (timing_responder_thread.joinable()) timing_responder_thread.join();
  if (rtx_listener_thread.joinable() || timing_responder_thread.joinable()) std::terminate();
}

TransportChainProof snapshot_transport_chain_proof(ControlSession& session) {
  std::lock_guard<std::mutex> lock(session.proof_mutex);
  return session.proof;
}

void store_bonjour_endpoint_proofs(ControlSession& session, const TransportChainProof& proof) {
  std::lock_guard<std::mutex> lock(session.proof_mutex);
  session.proof.m7 = proof.m7;
  session.proof.m7_text = proof.m7_text;
  session.proof.m8 = proof.m8;
  session.proof.m8_text = proof.m8_text;
}
