/*
 * Renders the live cache's published atomics as the key=value tail of a log line.
 */
#include "pipeline/governor_cache_outcome.h"

std::string format_governor_cache_outcome(const LiveCachePublished& live) {
  // Relaxed loads give no ordering between fields, so one line may mix values stored at different
  // moments.
  constexpr auto kRelaxed = std::memory_order_relaxed;
  return std::string(" cache_action=") + live.governor_trim_outcome.load(kRelaxed) +
         " cache_last_trim=" + live.governor_last_trim.load(kRelaxed) +
         " cache_standing_frames=" + std::to_string(live.governor_standing_frames.load(kRelaxed)) +
         " cache_frames=" + std::to_string(live.ddr_cache_frames.load(kRelaxed)) +
         " target_frames=" + std::to_string(live.ddr_target_frames.load(kRelaxed)) +
         " cache_trimmed_frames=" + std::to_string(live.wasapi_trimmed_frames.load(kRelaxed));
}
