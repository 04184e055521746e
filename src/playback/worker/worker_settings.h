#pragma once
// What Play hands to the playback worker, and the normalisers the worker
// applies to the settings it captures. Pure functions, any thread.
#include <cstdint>
#include <string>

struct PlaybackWorkerArgs {
  std::string typed_address;     // IPv4 or IPv6 text; empty when none was typed
  std::string receiver_keyword;  // case-insensitive part of a display name; may be empty
  int32_t endpoint_index = -1;   // render endpoint for loopback capture; -1 the default output
  int32_t scan_seconds = 3;
  uint64_t session_id = 0;
  bool prefer_ipv6 = false;
};

// 0, 1 and 2 unchanged, anything else 3 (Unknown as source kind and as profile).
[[nodiscard]] int32_t normalize_policy_enum(int32_t value);
// 0 and 1 unchanged, anything else 2 (MusicStreaming_2000ms).
[[nodiscard]] int32_t latency_profile_from_decision(int32_t value);
// Length of a fresh receiver collection: values below 4 give 3.
[[nodiscard]] int32_t effective_scan_seconds(int32_t scan_seconds);
