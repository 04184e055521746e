#pragma once
// The visible trace of blocks the ALAC lane dropped (a failed gate or encode):
// without it a lane that loses audio says so only in its final count. The
// audio worker offers the lane's running count after each encode call; the
// first drop is logged at once, later ones at most once a second, each line
// with the drops since the line before, so a lane that keeps failing cannot
// flood the log. Audio worker thread only.
#include <cstdint>
#include <string>

#include "alac/alac_lane_encoder.h"

inline constexpr int64_t kLaneDropLineIntervalUs = 1000000;

struct LaneDropLog {
  uint64_t logged_total = 0;  // drops covered by lines already written
  int64_t last_line_us = 0;
  bool any_line = false;
};

// The line due for the lane's running count at now_us, or empty when nothing
// is new or the last line is less than the interval old.
[[nodiscard]] std::string next_lane_drop_line(LaneDropLog& log, const AlacLaneEncoder& encoder, int64_t now_us);
// Writes the due line, if any, to the log; a null encoder does nothing.
void log_lane_drops(LaneDropLog& log, const AlacLaneEncoder* encoder, int64_t now_us);
