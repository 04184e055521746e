#include "playback/worker/recovery_cycle_policy.h"

uint64_t rtx_cache_packets_for_profile(int32_t profile) { return profile == 0 || profile == 1 ? 65536 : 131072; }

std::optional<ReceiverRecord> find_receiver_again(const std::vector<ReceiverRecord>& fresh,
                                                  const ReceiverRecord& session_receiver) {
  auto same = [](const std::string& wanted, const std::string& candidate) {
    return !wanted.empty() && wanted == candidate;
  };
  for (const ReceiverRecord& record : fresh) {
    if (same(session_receiver.device_id, record.device_id) ||
        same(session_receiver.raop_device_id, record.raop_device_id) ||
        same(session_receiver.raop_id, record.raop_id)) {
      return record;
    }
  }
  return std::nullopt;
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
