/*
 * Clamps environment settings to lower bounds or ranges and turns milliseconds into frames at 44.1
 * kHz, then lets an enabled governor lower the packet cap and replace the cache target. The refill
 * policy is worked out last, because it depends on the final cap. make_ddr_cache copies the
 * outcome into a fresh cache.
 */
#include "pipeline/audio_worker_config.h"

#include <algorithm>

#include "core/env.h"

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

AudioWorkerConfig read_audio_worker_config(uint32_t refill_source_kind, const DdrGovernorSettings& governor,
                                           uint64_t source_generation) {
  AudioWorkerConfig c;
  c.live_target_config_ms = static_cast<uint32_t>(std::max(30, env_int("ZEVADEZ_DDR_LIVE_TARGET_MS", 60)));
  c.target_ms = std::max<uint32_t>(60, c.live_target_config_ms);
  // The default 60 ms gives 60 * 44100 / 1000 = 2646 frames; the division drops any fraction.
  c.target_frames = std::max<uint64_t>(1408, static_cast<uint64_t>(c.target_ms) * 44100 / 1000);
  // Defaults to the target from the environment. A governor target set below does not move this
  // start threshold.
  c.min_start_ms =
      static_cast<uint32_t>(std::max(16, env_int("ZEVADEZ_DDR_MIN_START_MS", static_cast<int>(c.target_ms))));
  c.min_start_frames = std::max<uint64_t>(704, static_cast<uint64_t>(c.min_start_ms) * 44100 / 1000);
  c.hidden_cache_frames =
      std::max<uint64_t>(88200, static_cast<uint64_t>(env_int("ZEVADEZ_DDR_HIDDEN_CACHE_MS", 8000)) * 44100 / 1000);
  c.graph_packet_cap = static_cast<uint64_t>(std::max(1, env_int("ZEVADEZ_GRAPH_PACKET_SPSC_CAP", 512)));
  c.governor = governor;
  c.rate_controlled = refill_source_kind == 2;
  if (governor.enabled) {
    if (governor.hard_high_frames != 0) {
      // The governor can only lower the cap. Rounding up makes room for the whole limit: 3000
      // frames need 9 packets, since 8 hold only 2816.
      c.graph_packet_cap = std::min(c.graph_packet_cap, std::max<uint64_t>(1, ceil_div(governor.hard_high_frames, 352)));
    }
    if (governor.target_frames != 0) {
      c.target_frames = governor.target_frames;
      // Rounded up as well: 2816 frames are 63.85 ms and become 64.
      c.target_ms = static_cast<uint32_t>(std::max<uint64_t>(1, ceil_div(governor.target_frames * 1000, 44100)));
    }
  }
  const int base = refill_source_kind == 1 ? env_int("DUVURAV_PACKET_REFILL_TARGET_FILE", 8)
                                           : env_int("DUVURAV_PACKET_REFILL_TARGET_LIVE", 4);
  // Must follow the governor block, or the target could exceed the lowered cap.
  c.refill_target = std::min<uint64_t>(static_cast<uint64_t>(std::clamp(base, 1, 64)), c.graph_packet_cap);
  c.refill_max_per_wake = static_cast<uint64_t>(std::clamp(env_int("DUVURAV_PACKET_REFILL_MAX_PER_WAKE", 4), 1, 16));
  c.last_source_generation = source_generation;
  return c;
}

DdrCache make_ddr_cache(const AudioWorkerConfig& config) {
  DdrCache cache;
  cache.live_target_config_ms = config.live_target_config_ms;
  cache.target_frames = config.target_frames;
  cache.target_ms = config.target_ms;
  cache.min_start_frames = config.min_start_frames;
  cache.min_start_ms = config.min_start_ms;
  cache.hidden_cache_frames = config.hidden_cache_frames;
  cache.prime_headroom_frames = config.refill_target * kPacketFrames;
  cache.governor = config.governor;
  cache.rate_controlled = config.rate_controlled;
  return cache;
}
