#pragma once
// Process-wide statistics of the loopback capture: written only by the capture
// thread, read by any thread. The counters are read without a lock (sequence
// is odd while an update is in progress); the two texts under text_mutex.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct WasapiCaptureStatsShared {
  std::atomic<uint64_t> sequence{0};
  uint64_t source_generation = 0;
  uint64_t endpoint_generation = 0;
  uint64_t device_position = 0;
  uint64_t wasapi_qpc_100ns = 0;
  uint64_t wasapi_qpc_us = 0;
  std::atomic<uint64_t> original_frames_total{0};
  std::atomic<uint64_t> resampled_frames_total{0};
  uint64_t graph_submitted_frames_total = 0;
  std::atomic<uint64_t> discontinuity_count{0};
  std::atomic<uint64_t> silent_buffer_count{0};
  uint32_t buffer_frames = 0;
  uint32_t capture_flags = 0;
  uint32_t endpoint_state = 0;
  uint32_t last_hresult = 0;
  bool source_epoch_first_block = false;
  std::mutex text_mutex;
  std::string endpoint_id;
  std::string endpoint_name;
};

extern WasapiCaptureStatsShared g_wasapi_capture_stats;
