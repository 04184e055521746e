/*
 * Picks receivers and judges the encoder path from the values passed in, with no state kept
 * between calls. Identity outranks address: find_receiver_again first looks for a record that
 * names the session's receiver, and only then falls back to records for which record_identity is
 * empty.
 */
#include "playback/worker/recovery_cycle_policy.h"

#include <algorithm>

uint64_t rtx_cache_packets_for_profile(int32_t profile) { return profile == 0 || profile == 1 ? 65536 : 131072; }

std::string record_identity(const ReceiverRecord& record) {
  for (const std::string* id : {&record.device_id, &record.raop_device_id, &record.raop_id}) {
    // An id that yields no identity does not end the search; the next field is tried.
    std::string identity = receiver_identity_id(*id);
    if (!identity.empty()) return identity;
  }
  return {};
}

namespace {

bool at_same_address(const ReceiverRecord& a, const ReceiverRecord& b) {
  // The same host on another port does not count; with the port equal, one shared address is
  // enough.
  if (a.raop_port != b.raop_port) return false;
  return std::any_of(a.addrs.begin(), a.addrs.end(), [&](const std::string& address) {
    return std::find(b.addrs.begin(), b.addrs.end(), address) != b.addrs.end();
  });
}

}  // namespace

bool names_session_receiver(const ReceiverRecord& record, const ReceiverRecord& session_receiver,
                            const std::string& identity) {
  return is_same_receiver(session_receiver, record) || record_has_identity(record, identity);
}

std::vector<ReceiverRecord> find_receiver_again(const std::vector<ReceiverRecord>& fresh,
                                                const ReceiverRecord& session_receiver, const std::string& identity) {
  for (const ReceiverRecord& record : fresh) {
    if (names_session_receiver(record, session_receiver, identity)) return {record};
  }
  std::vector<ReceiverRecord> hits;
  for (const ReceiverRecord& record : fresh) {
    // For nameless records A, B, C with only B at the old address, this pass takes B and the next
    // appends A and C, so the list reads B, A, C.
    if (record_identity(record).empty() && at_same_address(record, session_receiver)) hits.push_back(record);
  }
  if (identity.empty()) return hits;
  for (const ReceiverRecord& record : fresh) {
    if (record_identity(record).empty() && !at_same_address(record, session_receiver)) hits.push_back(record);
  }
  return hits;
}

StrictPathVerdict judge_strict_alac_path(const AlacLaneProbeView& probe) {
  StrictPathVerdict verdict;
  verdict.own_selected = probe.backend_text.find("qoOWN_ALAC352_ENCODER") != std::string::npos;
  verdict.native_selected = probe.backend_text.find("native Apple open-source ALAC") != std::string::npos;
  // Reported only: it does not enter into pass, though a contract of 4096 fails there anyway by
  // not being 352.
  verdict.ffmpeg_4096_escape = probe.backend_text.find("ffmpeg") != std::string::npos || probe.contract_frames == 4096;
  const bool requested = probe.requested_frames == 0 || probe.requested_frames == 352;  // 0 means 352
  verdict.pass = probe.ok && requested && probe.probed_frames == 352 && probe.contract_frames == 352 &&
                 probe.cookie_present &&
                 (verdict.native_selected || (probe.force_own_encoder && verdict.own_selected));
  return verdict;
}
