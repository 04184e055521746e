#pragma once
// Source-age statistics and the WASAPI latency governor's trims of the live
// cache; they run on the audio worker thread.
#include <cstdint>

#include "pipeline/ddr_cache_state.h"

// Source-age statistics from the spans; published when there were samples.
void update_source_age_stats(DdrCache& cache, int64_t now_us);
// The source-age ladder and the depth trims of one fed block.
void apply_ddr_governor_trims(DdrCache& cache, int64_t now_us);
