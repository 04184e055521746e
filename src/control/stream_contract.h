#pragma once
// What one session asks of the receiver: the values the SETUP2 body is built
// from. A plain value.
#include <cstdint>
#include <string>
#include <vector>

struct StreamContract {
  uint32_t sample_rate = 44100;      // 0 means 44100
  uint8_t channels = 2;              // 0 means 2
  uint32_t frames_per_packet = 352;  // 0 means 352
  uint32_t setup_stream_type = 96;   // 96 realtime, 103 buffered; 0 means 96
  uint8_t rtp_payload_type = 96;     // 106 selects 106, anything else 96
  bool airplay_buffered_audio = false;
  uint32_t t103_preroll_frames = 0;
  uint32_t burst_rate_x1000 = 3000;  // 0 means 3000
  uint32_t latency_min_frames = 1323;
  uint32_t latency_max_frames = 44100;
  std::vector<uint8_t> magic_cookie;
  std::string codec = "ALAC";
  bool force_own_alac352 = false;
  bool prefer_ipv6 = false;
  uint32_t alac_lane_mode = 0;
  std::string alac_backend;  // empty: the lane mode's policy name
  float receiver_volume_db = -12.0f;
  bool send_volume_after_record = false;
  bool type103_contract_probe = false;
  bool fresh_session_per_candidate = false;
  std::string pairing_pin = "2963";
  bool probe_prefer_ipv6 = false;
  std::string setup2_contract_name;  // empty: "selected_setup2_contract"
  int32_t audioType_policy = -1;     // -1 automatic, 0 none, 1 integer, 2 "default", 3 "media"
  bool emit_isMedia = true;
  bool emit_supportsDynamicStreamID = true;
  bool latency_min_override_set = false;
  bool latency_max_override_set = false;
  uint32_t latency_min_override = 0;
  uint32_t latency_max_override = 0;
};

[[nodiscard]] StreamContract init_stream_contract();
// The stream counts as buffered when its flag is set or its type is 103.
[[nodiscard]] bool is_buffered_stream(const StreamContract& contract);
// The latency bounds SETUP2 carries: the override when set, else the session
// value, else 132300 (max) / 22050 or 0 under DUVURAV_ALLOW_EXPERIMENTAL_LATENCY0 (min).
[[nodiscard]] uint32_t effective_latency_min(const StreamContract& contract);
[[nodiscard]] uint32_t effective_latency_max(const StreamContract& contract);
