/*
 * Builds one-line key=value reports by appending fields in a fixed order to a local string. The
 * summary and the health report share build_fields and the m1_to_m10 verdict, while the pairing
 * proof has its own flag list. Flags print as 1 or 0 in the first two and as true or false in the
 * pairing proof, so a reader of these lines must accept both forms.
 */
#include "core/session_report.h"

#include <array>

#include "core/build_info.h"
#include "core/text.h"

namespace {
const char* one_zero(bool flag) { return flag ? "1" : "0"; }

bool m1_to_m10(const TransportChainProof& p) {
  return p.m1 && p.m2 && p.m3 && p.m4 && p.m5 && p.m6 && p.m7 && p.m8 && p.m9 && p.m10;
}

// fix_id_text() fills both build_package and fix_id, so the two keys agree within a line.
std::string build_fields() {
  return std::string("build_package=") + fix_id_text() + " fix_id=" + fix_id_text() + " strict_path_guard=duVUrav";
}

// The readiness text of a proof: discovery (M7), endpoint (M8), SETUP/RECORD
// and crypto material (both M3), RTP worker (M1), first packet (M2), PT84 (M4),
// PT85 (M5), /feedback (M6), buffer progress (M10) and all of M1..M10.
std::string readiness_text(const TransportChainProof& p) {
  // setup_record_ok and crypto_material_ok both come from m3, and m9 has no key of its own: when
  // only m9 is false, the first ten keys read 1 and strict_homepod_audio_ok reads 0.
  const std::array<std::pair<const char*, bool>, 11> flags = {{{"discovery_ok", p.m7},
                                                               {"endpoint_ok", p.m8},
                                                               {"setup_record_ok", p.m3},
                                                               {"crypto_material_ok", p.m3},
                                                               {"rtp_worker_started", p.m1},
                                                               {"first_rtp_packet_sent", p.m2},
                                                               {"pt84_sent", p.m4},
                                                               {"pt85_rtx_fulfilled", p.m5},
                                                               {"feedback_ok", p.m6},
                                                               {"buffer_progress_ok", p.m10},
                                                               {"strict_homepod_audio_ok", m1_to_m10(p)}}};
  std::string out;
  for (const auto& [key, value] : flags) {
    // The space goes before each pair but the first, so the caller adds its own separator in
    // front.
    if (!out.empty()) out.push_back(' ');
    out.append(key).append("=").append(one_zero(value));
  }
  return out;
}
}  // namespace

std::string format_control_session_summary(ControlSession& session) {
  // Copied once, so the verdict below is computed from one snapshot even if the proof changes
  // meanwhile. The other fields are read straight from the session, under the caller's lock.
  const TransportChainProof proof = snapshot_transport_chain_proof(session);
  std::string out = build_fields();
  out.append(" connected=").append(one_zero(session.connected));
  out.append(" session_uuid=").append(session.session_uuid);
  out.append(" stream_id=").append(std::to_string(session.stream_id));
  out.append(" dataPort=").append(std::to_string(session.data_port));
  out.append(" strict_homepod_audio_ok=").append(one_zero(m1_to_m10(proof)));
  return out;
}

std::string format_hkp_bootstrap_proof(const HkpBootstrapProof& proof, const std::string& prefix) {
  const std::array<std::pair<const char*, bool>, 8> flags = {
      {{"tcp_connected", proof.tcp_connected},
       {"get_info_attempted", proof.get_info_attempted},
       {"get_info_ok", proof.get_info_ok},
       {"m1_sent", proof.m1_sent},
       {"m2_received", proof.m2_received},
       {"m3_sent", proof.m3_sent},
       {"m4_received", proof.m4_received},
       {"control_cipher_installed", proof.control_cipher_installed}}};
  std::string out = prefix + ":";
  for (const auto& [key, value] : flags) out.append(" ").append(key).append("=").append(bool_text(value));
  out.append(" pin=").append(proof.pin);
  out.append(" m1_body_hex=").append(proof.m1_body_hex);
  out.append(" session_key_hash_only=").append(proof.session_key_fnv1a64);
  // The key is absent when there is no error text, and it comes last, so blanks inside the text do
  // not run into a later field.
  if (!proof.last_error.empty()) out.append(" last_error=").append(proof.last_error);
  return out;
}

std::string format_session_health_report(const SessionHealthSnapshot& health, const std::string& prefix) {
  std::string out = prefix + ": " + build_fields();
  out.append(" session_id=").append(std::to_string(health.session_id));
  out.append(" state=").append(session_health_state_name(health.state));
  out.append(" receiver=").append(health.receiver);
  out.append(" ").append(readiness_text(health.proof));
  return out;
}
