#pragma once
// The loopback capture's settings, the metadata of each delivered block and
// the block sink. Plain records; the owner fills them on its own thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using WasapiLogSink = std::function<void(const std::string& line)>;

struct WasapiCaptureConfig {
  // Ordinal of the render endpoint in the endpoint list; negative: the default.
  int32_t device_index = -1;
  // Id of the endpoint the ordinal named when the list was read; binding looks
  // for it first, so sinks that came or went since then cannot swap the
  // capture onto another one. Empty: bind by ordinal alone.
  std::string device_id;
  uint32_t sample_rate = 48000;  // of the delivered blocks; 0 means 44100
  uint16_t channels = 2;         // blocks are always stereo
  uint32_t source_block_frames = 480;
  uint32_t capture_buffer_ms = 60;  // 0 means 60; clamped to 10..2000
  // The profile's figure, reported with it; the capture itself sleeps until
  // the server hands it a packet.
  uint32_t idle_sleep_ms = 2;  // 0 means 2
  float gain = 1.0f;
  bool hot_rebind = true;
  uint32_t rebind_timeout_ms = 15000;
  WasapiLogSink log_sink;  // empty: lines are dropped
};

void init_wasapi_capture_config(WasapiCaptureConfig& config);

namespace qom {

inline constexpr uint32_t kBufferFlagDataDiscontinuity = 0x1;
inline constexpr uint32_t kBufferFlagSilent = 0x2;

struct WasapiLoopbackBlockInfo {
  uint64_t source_generation = 0;
  uint64_t device_generation = 0;  // moves only with a re-bind to another output
  bool source_epoch_first_block = false;
  uint64_t device_position = 0;
  uint64_t wasapi_qpc_100ns = 0;  // 0 when the server gave no time
  uint64_t timestamp_us = 0;
  uint32_t device_sample_rate = 0;
  uint32_t device_frames = 0;
  uint32_t output_frames = 0;
  uint32_t capture_flags = 0;
  bool timestamp_from_qpc = false;
  bool data_discontinuity = false;
  bool silent_buffer = false;
};

}  // namespace qom

// Called on the capture thread once per block; false asks the capture to stop.
using WasapiBlockSink = std::function<bool(std::vector<int16_t>& samples, uint32_t rate, uint16_t channels,
                                           const qom::WasapiLoopbackBlockInfo& info)>;
