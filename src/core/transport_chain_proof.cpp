/*
 * Judges a session by its ten transport flags and turns the result into log text. M10 is the one
 * flag derived here, from the stream counters; the formatters read a finished proof value and
 * change nothing. Whether the session is still pending is asked first, then whether all ten flags
 * hold. No function here locks, so a proof shared between threads has to be copied out first or
 * used under its owner's lock.
 */
#include "core/transport_chain_proof.h"

#include <array>
#include <utility>

#include "core/build_info.h"
#include "core/text.h"

namespace {

struct ProofLine {
  const char* tag;
  bool TransportChainProof::*flag;
  std::string TransportChainProof::*text;
};

// The order of the version proof's ten proof lines.
constexpr std::array<ProofLine, 10> kProofLines{{
    {"M7 BONJOUR_MERGE_PROOF: ", &TransportChainProof::m7, &TransportChainProof::m7_text},
    {"M8 RAOP_ENDPOINT_PROOF: ", &TransportChainProof::m8, &TransportChainProof::m8_text},
    {"M3 RECORD_SETUP_KEY_IV_PRESENT: ", &TransportChainProof::m3, &TransportChainProof::m3_text},
    {"M1 RTP_EGRESS_THREAD_STARTED: ", &TransportChainProof::m1, &TransportChainProof::m1_text},
    {"M2 FIRST_ENCRYPTED_RTP_ALAC_UDP_SENT: ", &TransportChainProof::m2, &TransportChainProof::m2_text},
    {"M4 FIRST_PT84_TX: ", &TransportChainProof::m4, &TransportChainProof::m4_text},
    {"M5 PT85_RTX_FULFILLED: ", &TransportChainProof::m5, &TransportChainProof::m5_text},
    {"M6 FEEDBACK_CONTROL_ONLY_OK: ", &TransportChainProof::m6, &TransportChainProof::m6_text},
    {"M9 OWNED_ROUTE_PROOF: ", &TransportChainProof::m9, &TransportChainProof::m9_text},
    {"M10 BUFFER_PROGRESS_BACKPRESSURE_PROOF: ", &TransportChainProof::m10, &TransportChainProof::m10_text},
}};

// Position i holds M(i+1), and format_transport_chain_line builds its labels from that position,
// so another order here would print values under the wrong names. kProofLines can have its own
// order because its tags are spelled out.
std::array<bool, 10> chain_flags(const TransportChainProof& p) {
  return {p.m1, p.m2, p.m3, p.m4, p.m5, p.m6, p.m7, p.m8, p.m9, p.m10};
}

// Pending: RECORD is done (M3, M4, M9) but no audio has moved yet.
bool is_pending(const TransportChainProof& p) {
  // M7 and M8 are not consulted, so discovery results cannot end the pending phase. One early flag
  // or counter does end it: with M1 set and packets still 0 this returns false, and the verdict
  // reads FAIL until the other flags follow.
  return !p.m1 && !p.m2 && !p.m5 && !p.m6 && !p.m10 && p.m3 && p.m4 && p.m9 && p.packets == 0 && p.bytes == 0 &&
         p.ingress_frames == 0 && p.egress_frames == 0 && p.submitted_blocks == 0;
}

// Valid only after is_pending returned true: the zero counters and the pending words are literals,
// not read from the proof. M7 and M8 print as deferred even when they already hold.
std::string pending_chain_line(const TransportChainProof& p) {
  return std::string("M1_M10_TRANSPORT_CHAIN_PENDING: phase=post_record_pre_first_alac_packet not_a_failure=true ") +
         "M1=pending_until_first_alac_packet " + "M2=pending_until_first_encrypted_rtp_send " + "M3=" +
         bool_text(p.m3) + " M4=" + bool_text(p.m4) + " M5=pending_until_receiver_pt85_or_later_cache_request" +
         " M6=pending_until_first_feedback_heartbeat" + " M7=deferred_to_final_report" +
         " M8=deferred_to_final_report" + " M9=" + bool_text(p.m9) + " M10=pending_until_first_pcm_block" +
         " packets=0 bytes=0 ingress_frames=0 egress_frames=0 submitted_blocks=0";
}

std::string fail_diagnosis(const TransportChainProof& p) {
  const bool core_but_m5 = p.m1 && p.m2 && p.m3 && p.m4 && p.m6 && p.m7 && p.m8 && p.m9 && p.m10;
  // The match depends on the exact wording of m5_text. If that text is rephrased, a session
  // lacking only M5 gets no diagnosis at all, because the next case needs M5 and the last one
  // needs M2 to be false.
  if (core_but_m5 && !p.m5 && p.m5_text.find("awaiting receiver-origin PT85") != std::string::npos) {
    return "TRANSPORT_RESULT_CORE_AUDIO: PASS_WITH_M5_CONDITIONAL. M1/M2/M3/M4/M6/M7/M8/M9/M10 are true; "
           "M5 PT85/RTX is receiver-origin conditional and no PT85 request arrived. This must not be treated as a "
           "tone-payload, RTP, ALAC, timing, feedback, or buffer-progress failure. strict_homepod_audio_ok remains "
           "false only because the legacy M1-M10 chain still requires M5=true.\n"
           "M5_CONDITIONAL_DIAGNOSIS: receiver did not request retransmission during this session; awaiting "
           "receiver-origin PT85 is informational for stable playback/tone tests.\n";
  }
  // M5 is required here, so a session missing both M5 and M7 does not match; with M2 true it ends
  // with the bare FAIL line.
  const bool transport_proven = p.m1 && p.m2 && p.m3 && p.m4 && p.m5 && p.m6 && p.m9 && p.m10;
  if (transport_proven && (!p.m7 || !p.m8)) {
    return "ACCEPTANCE_DIAGNOSIS: RTP/ALAC transport is proven; strict_homepod_audio_ok is false only because "
           "discovery endpoint gates are false. Fix M7/M8 by waiting for or reusing the _raop._tcp.local record; "
           "do not treat this as an ALAC/RTP sender failure.\n";
  }
  if (!p.m2) {
    return "ACCEPTANCE_DIAGNOSIS: first encrypted RTP ALAC packet was not sent. Check RTP_TRACE_STEP_01 through "
           "RTP_TRACE_STEP_08.\n";
  }
  return {};
}

// Pending has to be ruled out before the FAIL text, since a pending session also lacks M1 and
// would otherwise be reported as failed. It cannot collide with PASS, which needs M1.
std::string verdict_lines(const TransportChainProof& p) {
  if (is_pending(p)) {
    return "TRANSPORT_RESULT: PENDING. SETUP2/RECORD/M3/M4 are accepted, but RTP has not yet been fed its first "
           "ALAC packet. This is a startup preflight snapshot, not a failed transport verdict. Final M1-M10 is "
           "printed at close or terminal playback state.\n";
  }
  if (transport_chain_all_true(p)) {
    return "TRANSPORT_RESULT: PASS. M1-M10 transport gates are true. This is transport proof, not audible HomePod "
           "render proof.\n"
           "RENDER_EXTENSION_RESULT: REMOVED_IN_WIN015C11. M11/M13/M14/M15 telemetry proofs are not part of "
           "production transport.\n";
  }
  return "TRANSPORT_RESULT: FAIL. M1-M10 transport gates are not all true; do not interpret this as a HomePod "
         "render verdict.\n" +
         fail_diagnosis(p);
}

}  // namespace

TransportChainProof init_transport_chain_proof() { return TransportChainProof{}; }

TransportChainProof copy_transport_chain_proof(const TransportChainProof& source) { return source; }

void copy_assign_transport_chain_proof(TransportChainProof& target, const TransportChainProof& source) {
  if (&target != &source) target = source;
}

void assign_transport_chain_proof(TransportChainProof& target, TransportChainProof&& source) {
  // Moving an object into itself could leave its strings with unspecified contents, so that case
  // does nothing. After a real move the source's texts are unspecified, while its flags and
  // counters keep their values.
  if (&target != &source) target = std::move(source);
}

bool transport_chain_all_true(const TransportChainProof& proof) {
  for (bool flag : chain_flags(proof)) {
    if (!flag) return false;
  }
  return true;
}

void set_buffer_progress_proof(TransportChainProof& proof, const AudioChainCounters& c, bool audio_worker_exception,
                               const std::string& exception_detail) {
  // The counters replace the stored ones rather than adding to them, so callers pass totals.
  // packets and bytes are not touched.
  proof.ingress_frames = c.ingress_frames;
  proof.egress_frames = c.egress_frames;
  proof.submitted_blocks = c.submitted_blocks;
  proof.backpressure = c.backpressure;
  proof.closed = c.closed;
  // Backpressure is recorded but does not count against M10. 704 frames in, 704 out and 2 blocks
  // give true even with backpressure 5, while one closed event turns the same figures false.
  proof.m10 = c.ingress_frames != 0 && c.egress_frames != 0 && c.submitted_blocks != 0 && c.closed == 0 &&
              !audio_worker_exception;
  proof.m10_text = "ingress_frames=" + std::to_string(c.ingress_frames) +
                   " egress_frames=" + std::to_string(c.egress_frames) +
                   " submitted_blocks=" + std::to_string(c.submitted_blocks) +
                   " backpressure_events=" + std::to_string(c.backpressure) +
                   " closed_events=" + std::to_string(c.closed) +
                   " audio_worker_exception=" + bool_text(audio_worker_exception) +
                   " audio_worker_exception_detail=" + (exception_detail.empty() ? "none" : exception_detail);
}

std::string format_transport_chain_line(const TransportChainProof& proof, const std::string& prefix) {
  std::string out = prefix + ":";
  const std::array<bool, 10> flags = chain_flags(proof);
  for (size_t i = 0; i < flags.size(); ++i) out += " M" + std::to_string(i + 1) + "=" + bool_text(flags[i]);
  out += std::string(" m1_m10_transport_ok=") + bool_text(transport_chain_all_true(proof));
  const std::pair<const char*, uint64_t> counters[] = {
      {" packets=", proof.packets},
      {" bytes=", proof.bytes},
      {" ingress_frames=", proof.ingress_frames},
      {" egress_frames=", proof.egress_frames},
      {" submitted_blocks=", proof.submitted_blocks},
      {" backpressure=", proof.backpressure},
      {" closed=", proof.closed},
  };
  for (const auto& [key, value] : counters) out += key + std::to_string(value);
  return out;
}

ReadinessFlags readiness_flags_of(const TransportChainProof& p) {
  // Filled by position, so the order must follow the fields of ReadinessFlags. M3 stands for both
  // setup_record_ok and crypto_material_ok. M9 has no field of its own: if it alone is false, only
  // strict_homepod_audio_ok shows 0.
  return ReadinessFlags{p.m7, p.m8, p.m3, p.m3, p.m1, p.m2, p.m4, p.m5, p.m6, p.m10, transport_chain_all_true(p)};
}

std::string format_readiness_flags(const ReadinessFlags& f) {
  const std::pair<const char*, bool> items[] = {
      {"discovery_ok=", f.discovery_ok},
      {" endpoint_ok=", f.endpoint_ok},
      {" setup_record_ok=", f.setup_record_ok},
      {" crypto_material_ok=", f.crypto_material_ok},
      {" rtp_worker_started=", f.rtp_worker_started},
      {" first_rtp_packet_sent=", f.first_rtp_packet_sent},
      {" pt84_sent=", f.pt84_sent},
      {" pt85_rtx_fulfilled=", f.pt85_rtx_fulfilled},
      {" feedback_ok=", f.feedback_ok},
      {" buffer_progress_ok=", f.buffer_progress_ok},
      {" strict_homepod_audio_ok=", f.strict_homepod_audio_ok},
  };
  std::string out;
  for (const auto& [key, flag] : items) out += std::string(key) + (flag ? "1" : "0");
  return out;
}

std::string format_chain_version_proof(const TransportChainProof& proof) {
  std::string out(build_banner());
  out += "\nzeVAdez M_CHAIN_VERSION_PROOF: package=";
  out += fix_id_text();
  out += " fix_id=";
  out += fix_id_text();
  out += " strict_path_guard=duVUrav\n";
  // Uses the same test as verdict_lines on the same unchanged proof, so a pending chain line is
  // always paired with the PENDING verdict.
  out += (is_pending(proof) ? pending_chain_line(proof) : format_transport_chain_line(proof, "M1_M10_TRANSPORT_CHAIN"));
  out += '\n';
  for (const ProofLine& line : kProofLines) {
    // The member access line.flag binds tighter than .*, so this reads the proof member that the
    // table row points to.
    out += std::string(line.tag) + bool_text(proof.*line.flag) + " " + proof.*line.text + "\n";
  }
  return out + verdict_lines(proof);
}
