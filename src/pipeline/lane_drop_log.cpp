/*
 * Turns an encoder's running drop count into rate-limited log lines, with LaneDropLog remembering
 * how much of the count has been reported.
 */
#include "pipeline/lane_drop_log.h"

#include "core/log.h"

std::string next_lane_drop_line(LaneDropLog& log, const AlacLaneEncoder& encoder, int64_t now_us) {
  const uint64_t total = encoder.dropped_blocks;
  if (total <= log.logged_total) return {};
  // any_line lets the first drop through whatever the clock reads. Drops held back here stay in
  // the difference, so the next line written includes them.
  if (log.any_line && now_us - log.last_line_us < kLaneDropLineIntervalUs) return {};
  const uint64_t since = total - log.logged_total;
  log.logged_total = total;
  log.last_line_us = now_us;
  log.any_line = true;
  return std::string("zeVAdez ALAC_LANE_BLOCK_DROPPED: lane=") +
         alac_lane_mode_policy_name(static_cast<int64_t>(encoder.mode)) + " backend=" + encoder.backend +
         " dropped_since_last_line=" + std::to_string(since) + " dropped_blocks=" + std::to_string(total) +
         " last_error=\"" + encoder.last_error + "\" audio_lost=true";
}

void log_lane_drops(LaneDropLog& log, const AlacLaneEncoder* encoder, int64_t now_us) {
  if (encoder == nullptr) return;
  const std::string line = next_lane_drop_line(log, *encoder, now_us);
  if (!line.empty()) log_line(line);
}
