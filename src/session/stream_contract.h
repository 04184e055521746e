#pragma once
// What one session asks of the receiver and of its own stream: the values the
// SETUP2 body is built from. Plain record, moved member by member.
#include <cstdint>
#include <string>
#include <vector>

struct StreamContract {
  uint32_t sample_rate = 44100;
  uint8_t channels = 2;
  uint32_t frames_per_packet = 352;
  uint32_t setup_stream_type = 96;  // 96 or 103
  bool buffered_audio = false;
  uint32_t type103_preroll_frames = 0;
  uint32_t type103_burst_rate_milli = 3000;
  uint32_t latency_min = 1323;   // frames
  uint32_t latency_max = 44100;  // frames
  std::vector<uint8_t> magic_cookie;
  int audio_type_policy = -1;  // -1 automatic, 0 none, 1 integer, 2 "default", 3 "media"
  bool emit_is_media = true;
  bool emit_supports_dynamic_stream_id = true;
  bool latency_min_override = false;
  bool latency_max_override = false;
  uint32_t latency_min_override_value = 0;
  uint32_t latency_max_override_value = 0;
  bool force_own_alac352 = false;
  uint32_t alac_lane_mode = 0;
  std::string alac_lane_policy;
  uint8_t rtp_payload_type = 96;
};
