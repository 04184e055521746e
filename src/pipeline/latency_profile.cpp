/*
 * Holds the fixed latency profiles and derives cache sizes from them. plan_profile_initial_cache
 * turns a profile's prebuffer into a target in milliseconds, and fill_profile_cache_target turns
 * such a target into frame counts that are whole packets at 44100 frames per second.
 */
#include "pipeline/latency_profile.h"

#include <algorithm>
#include <array>

namespace {

constexpr uint32_t kPacketFrames = 352;

// Looked up by position, so each row must stay at the index equal to its first value.
constexpr std::array<LatencyProfile, 3> kProfiles{{
    {0, "Experiment_30ms (lab-only)", 352, 1408, 1408, 22050, 44100, 30, 1},
    {1, "Monitoring_60ms", 352, 2816, 2816, 22050, 44100, 60, 2},
    {2, "MusicStreaming_2000ms", 1760, 88352, 88352, 22050, 132300, 250, 5},
}};

// Packets below 352 frames, 0 included, count as 352, which also keeps the division in
// round_up_to_packets from dividing by zero.
uint64_t packet_size(uint32_t packet_frames) { return packet_frames > kPacketFrames ? packet_frames : kPacketFrames; }

// For example, 2822 frames in packets of 352 become 9 packets, or 3168 frames.
uint64_t round_up_to_packets(uint64_t frames, uint64_t packet) { return (frames + packet - 1) / packet * packet; }

const char* tier_label_of(uint64_t target_ms) {
  if (target_ms < 36) return "experiment_30ms_lab_only";
  if (target_ms <= 90) return "monitoring_60ms";
  return "music_streaming_2000ms";
}

}  // namespace

// A number outside 0 to 2 gets the Monitoring_60ms row, so callers always receive a valid
// reference.
const LatencyProfile& get_latency_profile(int32_t profile) {
  return (profile >= 0 && profile <= 2) ? kProfiles[static_cast<size_t>(profile)] : kProfiles[1];
}

const char* latency_profile_name(int32_t profile) { return get_latency_profile(profile).name; }
uint32_t latency_profile_push_frames(int32_t profile) {
  return static_cast<uint32_t>(get_latency_profile(profile).push_frames);
}
uint32_t latency_profile_file_prebuffer_frames(int32_t profile) {
  return static_cast<uint32_t>(get_latency_profile(profile).file_prebuffer_frames);
}
uint32_t latency_profile_wasapi_prebuffer_frames(int32_t profile) {
  return static_cast<uint32_t>(get_latency_profile(profile).wasapi_prebuffer_frames);
}
uint32_t latency_profile_setup_latency_min(int32_t profile) { return get_latency_profile(profile).setup_latency_min; }
uint32_t latency_profile_setup_latency_max(int32_t profile) { return get_latency_profile(profile).setup_latency_max; }
uint32_t latency_profile_wasapi_capture_buffer_ms(int32_t profile) {
  return get_latency_profile(profile).wasapi_capture_buffer_ms;
}
uint32_t latency_profile_wasapi_idle_sleep_ms(int32_t profile) {
  return get_latency_profile(profile).wasapi_idle_sleep_ms;
}

ProfileCacheTarget plan_profile_initial_cache(int32_t profile, SourceKind source, uint32_t packet_frames) {
  const LatencyProfile& row = get_latency_profile(profile);
  uint64_t prebuffer = source == SourceKind::WasapiLoopback ? row.wasapi_prebuffer_frames : row.file_prebuffer_frames;
  const uint64_t packet = packet_size(packet_frames);
  // With 352-frame packets these floors equal the table's 1408, 2816 and 88352; only larger
  // packets raise them.
  if (profile == 0) prebuffer = std::max(prebuffer, 4 * packet);
  if (profile == 1) prebuffer = std::max(prebuffer, 8 * packet);
  if (profile == 2) prebuffer = std::max(prebuffer, 251 * packet);
  // Rounds up to whole milliseconds, so the target never covers less than the prebuffer: 2816
  // frames give 64 ms, which the next call turns into 3168 frames.
  const uint64_t target_ms = std::max<uint64_t>((prebuffer * 1000 + 44099) / 44100, 30);
  return fill_profile_cache_target(profile, packet_frames, target_ms, "selected_type96_profile_initial_cache",
                                   profile == 2);
}

ProfileCacheTarget fill_profile_cache_target(int32_t profile, uint32_t packet_frames, uint64_t target_ms,
                                             const char* source_label, bool music_profile) {
  const uint64_t packet = packet_size(packet_frames);
  ProfileCacheTarget plan;
  plan.profile = profile;
  plan.target_ms = target_ms;
  plan.tier_label = tier_label_of(target_ms);
  const uint64_t frames = std::max<uint64_t>(target_ms * 44100 / 1000, kPacketFrames);
  // At least two packets, however short the target is.
  plan.cache_frames = round_up_to_packets(std::max(frames, 2 * packet), packet);
  plan.cap_frames = plan.cache_frames;
  // Rounded up separately, so it can exceed an exact half: a cache of 3168 gives 1760 here and
  // 1056 for the quarter.
  plan.half_frames = round_up_to_packets(std::max(plan.cache_frames / 2, packet), packet);
  plan.quarter_frames = round_up_to_packets(std::max(plan.cache_frames / 4, packet), packet);
  plan.music_profile = music_profile;
  plan.source_label = source_label != nullptr ? source_label : "brel_style_cache_target";
  return plan;
}
