/*
 * Builds a single line of space-separated fields for the session, reading the plain fields
 * directly and the proof through a locked copy.
 */
#include "session/control_session_report.h"

#include "core/build_info.h"

namespace {
const char* one_zero(bool flag) { return flag ? "1" : "0"; }
}  // namespace

std::string format_control_session_summary(ControlSession& session) {
  // The copy releases state_mutex at once, so the check and formatting below never hold up the
  // service threads.
  const TransportChainProof proof = snapshot_transport_chain_proof(session);
  std::string out = build_fields();
  out.append(" connected=").append(one_zero(session.connected));
  out.append(" session_uuid=").append(session.session_uuid);
  out.append(" stream_id=").append(std::to_string(session.stream_id));
  out.append(" dataPort=").append(std::to_string(session.data_port));
  out.append(" strict_homepod_audio_ok=").append(one_zero(transport_chain_all_true(proof)));
  return out;
}
