#pragma once
// What the live audio worker fixes when it starts: cache targets, bounds and
// the packet refill policy, from the environment and the handle's governor.
#include <cstdint>

#include "pipeline/ddr_cache.h"

struct AudioWorkerConfig {
  uint32_t live_target_config_ms = 60;
  uint32_t target_ms = 60;
  uint64_t target_frames = 2646;
  uint32_t min_start_ms = 60;
  uint64_t min_start_frames = 2646;
  uint64_t hidden_cache_frames = 352800;
  uint64_t graph_packet_cap = 512;
  DdrGovernorSettings governor;
  bool rate_controlled = false;  // only a loopback capture runs on a clock of its own
  uint64_t refill_target = 4;
  uint64_t refill_max_per_wake = 4;
  uint64_t last_source_generation = 1;
};

// refill_source_kind: 1 audio file, 2 loopback capture, otherwise the tone or unset.
[[nodiscard]] AudioWorkerConfig read_audio_worker_config(uint32_t refill_source_kind,
                                                         const DdrGovernorSettings& governor,
                                                         uint64_t source_generation);
// An empty cache set up from the configuration.
[[nodiscard]] DdrCache make_ddr_cache(const AudioWorkerConfig& config);
