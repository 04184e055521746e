#include "playback/worker/recovery_cycle_policy.h"

#include <algorithm>

uint64_t rtx_cache_packets_for_profile(int32_t profile) { return profile == 0 || profile == 1 ? 65536 : 131072; }

namespace {

bool names_a_device(const ReceiverRecord& record) {
  return !receiver_identity_id(record.device_id).empty() || !receiver_identity_id(record.raop_device_id).empty() ||
         !receiver_identity_id(record.raop_id).empty();
}

bool at_same_address(const ReceiverRecord& a, const ReceiverRecord& b) {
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

std::optional<ReceiverRecord> find_receiver_again(const std::vector<ReceiverRecord>& fresh,
                                                  const ReceiverRecord& session_receiver, const std::string& identity,
                                                  uint32_t turn) {
  for (const ReceiverRecord& record : fresh) {
    if (names_session_receiver(record, session_receiver, identity)) return record;
  }
  std::vector<const ReceiverRecord*> unnamed;
  for (const ReceiverRecord& record : fresh) {
    if (!names_a_device(record) && at_same_address(record, session_receiver)) unnamed.push_back(&record);
  }
  if (!identity.empty()) {
    for (const ReceiverRecord& record : fresh) {
      if (!names_a_device(record) && !at_same_address(record, session_receiver)) unnamed.push_back(&record);
    }
  }
  if (unnamed.empty()) return std::nullopt;
  return *unnamed[turn % unnamed.size()];
}

StrictPathVerdict judge_strict_alac_path(const AlacLaneProbeView& probe) {
  StrictPathVerdict verdict;
  verdict.own_selected = probe.backend_text.find("qoOWN_ALAC352_ENCODER") != std::string::npos;
  verdict.native_selected = probe.backend_text.find("native Apple open-source ALAC") != std::string::npos;
  verdict.ffmpeg_4096_escape = probe.backend_text.find("ffmpeg") != std::string::npos || probe.contract_frames == 4096;
  const bool requested = probe.requested_frames == 0 || probe.requested_frames == 352;  // 0 means 352
  verdict.pass = probe.ok && requested && probe.probed_frames == 352 && probe.contract_frames == 352 &&
                 probe.cookie_present &&
                 (verdict.native_selected || (probe.force_own_encoder && verdict.own_selected));
  return verdict;
}
