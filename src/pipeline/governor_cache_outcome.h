#pragma once
// What the live cache made of the buffer governor's decisions, as plain keys
// that follow the governor's own line: a decision to trim is one thing, the
// trim another, and a reader of the line must not take the first for the
// second.
#include <string>

#include "pipeline/stream_handle.h"

// " cache_action=" (the trim's reason, or why none was made),
// " cache_last_trim=" (the last trim's reason, "none" before one), then
// " cache_standing_frames=", " cache_frames=", " target_frames=" and
// " cache_trimmed_frames=" with their values.
[[nodiscard]] std::string format_governor_cache_outcome(const LiveCachePublished& live);
