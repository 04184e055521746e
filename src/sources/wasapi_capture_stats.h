#pragma once
// Process-wide statistics of the loopback capture: written only by the capture
// thread, read by any thread. Every numeric field is an atomic read under the
// sequence (odd while an update is in progress), so a reader that sees the
// same even sequence before and after its copy holds one update's values; the
// two texts are guarded by text_mutex.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct WasapiCaptureStatsShared {
  std::atomic<uint64_t> sequence{0};
  std::atomic<uint64_t> source_generation{0};
  std::atomic<uint64_t> endpoint_generation{0};
  std::atomic<uint64_t> device_position{0};
  std::atomic<uint64_t> wasapi_qpc_100ns{0};
  std::atomic<uint64_t> wasapi_qpc_us{0};
  std::atomic<uint64_t> original_frames_total{0};
  std::atomic<uint64_t> resampled_frames_total{0};
  std::atomic<uint64_t> graph_submitted_frames_total{0};  // nothing counts it yet: stays 0
  std::atomic<uint64_t> discontinuity_count{0};
  std::atomic<uint64_t> silent_buffer_count{0};
  std::atomic<uint32_t> buffer_frames{0};
  std::atomic<uint32_t> capture_flags{0};
  std::atomic<uint32_t> endpoint_state{0};
  std::atomic<uint32_t> last_hresult{0};
  std::atomic<bool> source_epoch_first_block{false};
  std::mutex text_mutex;
  std::string endpoint_id;    // escaped; under text_mutex
  std::string endpoint_name;  // escaped; under text_mutex
};

extern WasapiCaptureStatsShared g_wasapi_capture_stats;

// A reader's copy.
struct WasapiCaptureStats {
  uint64_t sequence = 0;
  uint64_t source_generation = 0;
  uint64_t endpoint_generation = 0;
  uint64_t device_position = 0;
  uint64_t wasapi_qpc_100ns = 0;
  uint64_t wasapi_qpc_us = 0;
  uint64_t original_frames_total = 0;
  uint64_t resampled_frames_total = 0;
  uint64_t graph_submitted_frames_total = 0;
  uint64_t discontinuity_count = 0;
  uint64_t silent_buffer_count = 0;
  uint32_t buffer_frames = 0;
  uint32_t capture_flags = 0;
  uint32_t endpoint_state = 0;
  uint32_t last_hresult = 0;
  bool source_epoch_first_block = false;
  bool snapshot_consistent = false;
  std::string endpoint_id;
  std::string endpoint_name;
};

// One statistics update of the capture thread.
struct WasapiStatsUpdate {
  uint64_t source_generation = 0;
  uint64_t endpoint_generation = 0;
  uint32_t endpoint_state = 0;
  uint64_t device_position = 0;
  uint64_t qpc_100ns = 0;
  uint32_t packet_frames = 0;
  uint32_t flags = 0;
  uint32_t delivered_frames = 0;
  uint32_t result_code = 0;
  bool first_block = false;
};

// Writer side: the capture thread only.
void publish_wasapi_capture_stats(WasapiCaptureStatsShared& stats, const WasapiStatsUpdate& update,
                                  const std::string& endpoint_id, const std::string& endpoint_name);
// Any thread; at most 8 tries, then the last copy with snapshot_consistent false.
[[nodiscard]] WasapiCaptureStats read_wasapi_capture_stats(WasapiCaptureStatsShared& stats);
[[nodiscard]] WasapiCaptureStats read_wasapi_capture_stats();

// The text shortened in its middle to about n bytes (see the .cpp for the exact rule).
[[nodiscard]] std::string ellipsize_middle(const std::string& text, size_t n);
