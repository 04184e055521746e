#pragma once
// The schedule a file source keeps to the media clock: every block is due at
// one anchor plus the exact media time of all frames submitted since, so no
// per-block rounding adds up and a late wake-up is won back by the blocks
// after it. Pure over the times the caller gives.
#include <cstdint>

#include "core/clock.h"

struct MediaSchedule {
  int64_t anchor_ns = 0;
  uint64_t frames = 0;  // frames submitted since the anchor
};

[[nodiscard]] inline MediaSchedule media_schedule_from(int64_t anchor_ns) { return MediaSchedule{anchor_ns, 0}; }

// After `frames` more were submitted: when the next block is due.
[[nodiscard]] inline int64_t advance_media_schedule(MediaSchedule& schedule, uint64_t frames) {
  schedule.frames += frames;
  return schedule.anchor_ns + media_frames_to_ns(schedule.frames);
}
