#pragma once
// The three latency profiles of a realtime session and the initial cache plan
// derived from one. Constant tables and pure functions; any thread.
#include <cstdint>
#include <string>

#include "fsm/source_kind.h"

struct LatencyProfile {
  int32_t id = 1;
  const char* name = "Monitoring_60ms";
  uint64_t push_frames = 352;
  uint64_t file_prebuffer_frames = 2816;
  uint64_t wasapi_prebuffer_frames = 2816;
  uint32_t setup_latency_min = 22050;
  uint32_t setup_latency_max = 44100;
  uint32_t wasapi_capture_buffer_ms = 60;
  uint32_t wasapi_idle_sleep_ms = 2;
};

// Every getter takes any integer: ids other than 0, 1 and 2 read as row 1
// (Monitoring_60ms) in every field, its id included.
[[nodiscard]] const LatencyProfile& get_latency_profile(int32_t profile);
[[nodiscard]] const char* latency_profile_name(int32_t profile);
[[nodiscard]] uint32_t latency_profile_push_frames(int32_t profile);
[[nodiscard]] uint32_t latency_profile_file_prebuffer_frames(int32_t profile);
[[nodiscard]] uint32_t latency_profile_wasapi_prebuffer_frames(int32_t profile);
[[nodiscard]] uint32_t latency_profile_setup_latency_min(int32_t profile);
[[nodiscard]] uint32_t latency_profile_setup_latency_max(int32_t profile);
[[nodiscard]] uint32_t latency_profile_wasapi_capture_buffer_ms(int32_t profile);
[[nodiscard]] uint32_t latency_profile_wasapi_idle_sleep_ms(int32_t profile);

// The initial cache plan of a session, kept in its source reservoir. All
// frame counts are whole packets.
struct ProfileCacheTarget {
  int32_t profile = 1;
  uint64_t target_ms = 60;
  std::string tier_label = "monitoring_60ms";
  uint64_t cache_frames = 2816;
  uint64_t half_frames = 1408;
  uint64_t quarter_frames = 704;
  uint64_t cap_frames = 2816;
  bool music_profile = false;
  std::string source_label = "initial";
};

// Packet size 0 (or anything up to 352) means 352.
[[nodiscard]] ProfileCacheTarget plan_profile_initial_cache(int32_t profile, SourceKind source,
                                                            uint32_t packet_frames);
// A null source label becomes "brel_style_cache_target".
[[nodiscard]] ProfileCacheTarget fill_profile_cache_target(int32_t profile, uint32_t packet_frames,
                                                           uint64_t target_ms, const char* source_label,
                                                           bool music_profile);
