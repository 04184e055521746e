/*
 * Maps each setting outside its accepted range to one fixed fallback, so callers need no error
 * path.
 */
#include "playback/worker/worker_settings.h"

int32_t normalize_policy_enum(int32_t value) { return value >= 0 && value <= 2 ? value : 3; }

int32_t latency_profile_from_decision(int32_t value) { return value == 0 || value == 1 ? value : 2; }

int32_t effective_scan_seconds(int32_t scan_seconds) { return scan_seconds < 4 ? 3 : scan_seconds; }
