#pragma once
// The playback worker's sink for loopback blocks: arms a new source
// generation in the stream after a bind or re-bind (the stream drops what it
// queued from the old device), hands the block to the session's reservoir and
// feeds the source machine. Capture thread (the worker's own) only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fsm/media_sources.h"
#include "pipeline/source_reservoir.h"
#include "sources/wasapi_capture_config.h"

inline constexpr const char* kSourceEpochResetReason = "legacy_hot_rebind_new_capture_source";

struct WasapiSessionBlockSink {
  uint64_t& last_armed_generation;  // kept by the worker across the run
  // reset_wasapi_source_epoch on the session's stream handle, bound by the worker.
  std::function<void(uint64_t generation, uint64_t device_generation, const std::string& reason)> reset_source_epoch;
  SourceReservoir& reservoir;
  WasapiSourceMachine& machine;
  const std::atomic<bool>& session_stop;
  WasapiLogSink log;  // log_line in the worker
};

// sqrt(mean of the squared samples) / 32768; 0 for an empty block.
[[nodiscard]] double block_rms_level(const std::vector<int16_t>& samples);
// False when the session's stop flag is set.
[[nodiscard]] bool on_wasapi_loopback_block(WasapiSessionBlockSink& sink, std::vector<int16_t>& samples, uint32_t rate,
                                            uint16_t channels, const qom::WasapiLoopbackBlockInfo& info);
