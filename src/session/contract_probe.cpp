/*
 * Finds out which buffered SETUP2 contract a receiver takes by trying a fixed table of them one
 * after another. Each table row is laid over a copy of the caller's contract, then run through
 * connect, SETUP and RECORD on the shared session, and judged by the ports and status that come
 * back. The first row is a type-96 control run: if it fails, the type-103 rows are not tried.
 * Between tried rows the session is torn down, while an accepted type-103 row leaves it up for the
 * caller. The log text of the steps gathers in the caller's string in the order they ran.
 */
#include "session/contract_probe.h"

#include "core/text.h"
#include "session/connect_pair.h"
#include "session/setup_record.h"
#include "session/teardown.h"

namespace {

// Only printed in the log lines; the loop runs over the table's own size. Adding or removing a row
// in the whitelist means changing this number too.
constexpr size_t kCandidateCount = 8;

// Gathers the teardown's lines apart before adding them to the log. The teardown's result is
// dropped, so a failed one does not end the probe.
void append_teardown(ControlSession& session, std::string& lines) {
  std::string teardown_lines;
  (void)teardown_and_disconnect(session, teardown_lines);
  lines += teardown_lines;
}

// Describes the contract after the row was applied, thus what is about to be asked for. The cookie
// goes into the log only as its length and a hash, never as bytes.
std::string try_line(size_t index, const Setup2Contract& row, const StreamContract& c) {
  return "duVURAV_FRESH_CONTRACT_PROBE_TRY: candidate_index=" + std::to_string(index) + " candidate=" + row.name +
         " stream_type=" + std::to_string(c.setup_stream_type) +
         " baseline_transport_only=" + bool_text(row.baseline_transport_only != 0) +
         " rtp_payload_type=" + std::to_string(c.rtp_payload_type) +
         " rtp_pt106_probe=" + bool_text(c.rtp_payload_type == 106) +
         " fresh_session=true audioType_policy=" + std::to_string(c.audioType_policy) +
         " emit_isMedia=" + bool_text(c.emit_isMedia) +
         " emit_supportsDynamicStreamID=" + bool_text(c.emit_supportsDynamicStreamID) +
         " latencyMinOverride=" + std::to_string(c.latency_min_override) +
         " latencyMaxOverride=" + std::to_string(c.latency_max_override) +
         " asc_len=" + std::to_string(c.magic_cookie.size()) + " asc_hash_only=" + fnv1a64_hex(c.magic_cookie) + "\n";
}

// The stream type is the one asked for, while the payload type, ports and RECORD status come from
// the result, so this line can be set against the try line before it.
std::string result_line(size_t index, const Setup2Contract& row, const StreamContract& c, const SetupRecordResult& r,
                        bool accepted) {
  return "duVURAV_FRESH_CONTRACT_PROBE_RESULT: candidate_index=" + std::to_string(index) + " candidate=" + row.name +
         " stream_type=" + std::to_string(c.setup_stream_type) + " rtp_payload_type=" +
         std::to_string(r.rtp_payload_type) + " setup2_dataPort=" + std::to_string(r.data_port) +
         " setup2_controlPort=" + std::to_string(r.control_port) + " setup2_timingPort=" + std::to_string(r.timing_port) +
         " record_status=" + std::to_string(r.record_status) + " accepted=" + bool_text(accepted) +
         " baseline_transport_only=" + bool_text(row.baseline_transport_only != 0) + " fresh_session=true\n";
}

}  // namespace

std::vector<Setup2Contract> setup2_contract_whitelist(const StreamContract& c) {
  // The values are positional and follow the field order of Setup2Contract, so moving a field
  // there silently shifts each row. The near-realtime row reads: type 103, buffered, policy 0,
  // both flags on, latency 1 to 44100, not baseline, payload type 96. At 44100 frames a second
  // that maximum is one second, and the 88200 to 5292000 of the last row is 2 to 120 seconds. The
  // baseline must stay first, because its failure is what stops the others.
  return {
      {"type96_realtime_baseline_known_good", 96, 0, 0, 0, 0, c.latency_min_frames, c.latency_max_frames, 1, 96},
      {"t103_minimal_no_audioType_flags", 103, 1, 0, 1, 1, 0, 0, 0, 96},
      {"t103_audioType_media_string_flags", 103, 1, 3, 1, 1, 0, 0, 0, 96},
      {"t103_audioType_default_string_flags", 103, 1, 2, 1, 1, 0, 0, 0, 96},
      {"t103_minimal_no_audioType_no_media_flags", 103, 1, 0, 0, 0, 0, 0, 0, 96},
      {"t103_audioType_media_string_no_media_flags", 103, 1, 3, 0, 0, 0, 0, 0, 96},
      {"t103_near_realtime_latency_no_audioType_flags", 103, 1, 0, 1, 1, 1, 44100, 0, 96},
      {"t103_receiver_buffer_latency_media_string", 103, 1, 3, 1, 1, 88200, 5292000, 0, 96},
  };
}

StreamContract apply_setup2_contract(const StreamContract& contract, const Setup2Contract& row) {
  // Works on a copy, so the caller's contract stays as it was and no row inherits settings from
  // the row tried before it.
  StreamContract c = contract;
  c.setup2_contract_name = row.name;
  c.setup_stream_type = row.setup_stream_type;
  c.airplay_buffered_audio = row.buffered != 0;
  c.rtp_payload_type = row.rtp_payload_type;
  c.audioType_policy = static_cast<int32_t>(row.audioType_policy);
  c.emit_isMedia = row.emit_isMedia != 0;
  c.emit_supportsDynamicStreamID = row.emit_supportsDynamicStreamID != 0;
  // Marked as set for every row, including those whose latencies are 0, so a zero in the table is
  // still an explicit override.
  c.latency_min_override_set = c.latency_max_override_set = true;
  c.latency_min_override = row.latency_min_override;
  c.latency_max_override = row.latency_max_override;
  // The baseline runs without preroll and at a fixed burst rate; type-103 rows keep both values
  // from the caller's contract.
  if (row.setup_stream_type == 96) {
    c.t103_preroll_frames = 0;
    c.burst_rate_x1000 = 1000;
  }
  return c;
}

SetupRecordResult run_fresh_contract_probe(ControlSession& session, const ReceiverRecord& receiver,
                                           const StreamContract& contract, std::string& lines) {
  const std::vector<Setup2Contract> rows = setup2_contract_whitelist(contract);
  const std::string pin = contract.pairing_pin.empty() ? std::string(kDefaultTransientPin) : contract.pairing_pin;
  const bool prefer_ipv6 = contract.prefer_ipv6 || contract.probe_prefer_ipv6;
  lines += "duVURAV_FRESH_CONTRACT_PROBE_BEGIN: mode=type103 candidate_count=" + std::to_string(kCandidateCount) +
           " baseline_first=true fresh_session_per_candidate=true brute_force=false whitelist_only=true "
           "session_policy=new_tcp_new_hkp_new_setup1_new_streamConnectionID_new_stream_key_new_udp_control_port_each_"
           "candidate record_required_for_accept=true rtp_blocked_until_setup2_and_record_ok=true\n";
  // Every candidate's connect asks for the device the session's own connect did.
  const RequiredIdentity required = session.required_identity;
  std::string pre;
  (void)teardown_and_disconnect(session, pre);
  // Whatever session was up before is gone from here on, whether or not the probe finds a
  // contract. The line is written only if that teardown reported something.
  if (!pre.empty()) lines += "duVURAV_FRESH_CONTRACT_PROBE_PRE_CLEANUP: " + pre;
  bool baseline_passed = false;
  for (size_t index = 0; index < rows.size(); ++index) {
    const Setup2Contract& row = rows[index];
    const bool baseline = row.baseline_transport_only != 0;
    const StreamContract candidate = apply_setup2_contract(contract, row);
    lines += try_line(index, row, candidate);
    std::string candidate_lines;
    // No SETUP was sent in this case, so the result line is written by hand. A type-103 row that
    // cannot connect costs only that candidate, whereas a baseline that cannot connect ends the
    // probe.
    if (!connect_with_pin(session, receiver, pin, candidate_lines, prefer_ipv6, required)) {
      lines += "duVURAV_FRESH_CONTRACT_PROBE_RESULT: candidate_index=" + std::to_string(index) +
               " candidate=" + row.name + " hkp_connect=false accepted=false abort=" + bool_text(baseline) +
               " detail=connect_or_pairing_failed\n" + candidate_lines;
      if (!baseline) continue;
      lines += "duVURAV_FRESH_CONTRACT_PROBE_ABORT: type96_baseline_failed_before_setup2 reason=hkp_connect_failed\n";
      return init_setup_record_result();
    }
    SetupRecordResult result = setup_record_current_session(session, receiver, candidate, candidate_lines);
    // All three are needed: data port 6000, control port 6001 and status 200 pass, but the same
    // answer with control port 0 does not. The timing port is logged and not judged.
    const bool accepted = result.data_port != 0 && result.control_port != 0 && result.record_status == 200;
    lines += candidate_lines + result_line(index, row, candidate, result, accepted);
    // With the known contract refused, a later type-103 refusal would say nothing about type 103,
    // so the probe ends here with a default result.
    if (baseline && !accepted) {
      lines += "duVURAV_FRESH_CONTRACT_PROBE_ABORT: type96_baseline_failed "
               "reason=transport_or_known_good_contract_broken stop_before_type103=true\n";
      append_teardown(session, lines);
      return init_setup_record_result();
    }
    // An accepted baseline is never the probe's answer. It is torn down like a refused row, and
    // the loop goes on to type 103.
    if (baseline) {
      baseline_passed = true;
      lines += std::string("duVURAV_FRESH_CONTRACT_PROBE_BASELINE_OK: candidate=") + row.name +
               " action=teardown_then_continue_to_type103_candidates\n";
      append_teardown(session, lines);
      continue;
    }
    // Returns without a teardown, because the result describes the session that is still up. Table
    // order decides between several contracts the receiver would take, as later rows are not
    // tried.
    if (accepted) {
      lines += std::string("duVURAV_FRESH_CONTRACT_PROBE_ACCEPTED: candidate=") + row.name +
               " stream_type=" + std::to_string(row.setup_stream_type) +
               " rtp_payload_type=" + std::to_string(result.rtp_payload_type) +
               " action=return_live_setup_record_proof no_rtp_yet=true\n";
      return result;
    }
    append_teardown(session, lines);
  }
  // Both baseline failures return earlier, so this point is reached only after the baseline passed
  // and every type-103 row failed. The printed count includes the baseline.
  lines += std::string("duVURAV_FRESH_CONTRACT_PROBE_NO_ACCEPTED_TYPE103: type96_baseline_passed=") +
           bool_text(baseline_passed) + " candidates_tested=" + std::to_string(kCandidateCount) +
           " action=fail_closed_before_rtp\n";
  return init_setup_record_result();
}
