/*
 * Judges one second of network signs in two independent ways. The score adds fixed weights for
 * trouble and decays by one in a quiet second; it is only reported. The unfulfilled streak counts
 * up in seconds with cache misses and down in others, and its height selects a burst, a flush or a
 * rebuild, carried out through callables from the caller. Both records belong to the caller and
 * are updated in place.
 */
#include "playback/health/network_cache_score.h"

#include <algorithm>

namespace {

// The log texts below spell these three thresholds out as digits, so they must change together.
constexpr uint32_t kPt84Streak = 2;
constexpr uint32_t kSoftFlushStreak = 4;
constexpr uint32_t kRebuildStreak = 6;

// Leaves out jitter and the failure streak, so a second can raise the score and still write no
// line.
bool has_network_sign(const NetworkTickSigns& signs) {
  return signs.pt85_delta > 0 || signs.missed_delta > 0 || signs.feedback_fail_delta > 0 ||
         signs.seq_gap_delta > 0 || signs.timestamp_gap_delta > 0 || signs.late_delta > 10;
}

}  // namespace

// The late and jitter tiers add up: 60 late events give 1 + 2 = 3, and a jitter of 4.0 also gives
// 3. All signs together give 24.
int32_t network_score_increment(const NetworkTickSigns& signs) {
  int32_t increment = 0;
  if (signs.pt85_delta > 0) increment += 1;
  if (signs.missed_delta > 0) increment += 4;
  if (signs.feedback_fail_delta > 0) increment += 3;
  if (signs.fail_streak >= 2) increment += 6;
  if (signs.late_delta > 10) increment += 1;
  if (signs.late_delta > 50) increment += 2;
  if (signs.seq_gap_delta > 0 || signs.timestamp_gap_delta > 0) increment += 4;
  if (signs.jitter_ms > 1.0) increment += 1;
  if (signs.jitter_ms > 3.0) increment += 2;
  return increment;
}

// Recovery is much slower than the rise: one second with misses and requests adds 5, which takes
// five quiet seconds to wear off. The score is clamped, so 98 plus 5 stays at 100.
bool apply_network_score_second(NetworkCacheScore& score, const NetworkTickSigns& signs) {
  const int32_t increment = network_score_increment(signs);
  if (increment == 0) {
    ++score.clean_seconds;
    score.score = std::max(score.score - 1, 0);
  } else {
    score.clean_seconds = 0;
    score.score = std::min(score.score + increment, 100);
  }
  return has_network_sign(signs);
}

// A quiet second takes back one step and does not clear the streak: miss, miss, quiet, miss runs
// 1, 2, 1, 2.
uint32_t next_unfulfilled_streak(uint32_t streak, uint64_t missed_delta) {
  if (missed_delta > 0) return streak + 1;
  return streak > 0 ? streak - 1 : 0;
}

RtxGovernorStep decide_rtx_governor_step(uint32_t streak, uint64_t missed_delta, uint64_t fail_streak) {
  if (missed_delta == 0) return RtxGovernorStep::None;
  // Tested before the feedback check, so a rebuild goes ahead even while feedback is failing. It
  // uses >= because the streak may pass 6 without an earlier return to 0.
  if (streak >= kRebuildStreak) return RtxGovernorStep::Rebuild;
  if (fail_streak != 0) return RtxGovernorStep::None;
  // Equality makes the lighter steps fire on reaching the value, not on each second above it. A
  // streak that falls to 1 and climbs back to 2 sends another burst.
  if (streak == kPt84Streak) return RtxGovernorStep::Pt84Burst;
  if (streak == kSoftFlushStreak) return RtxGovernorStep::SoftFlush;
  return RtxGovernorStep::None;
}

std::string run_rtx_governor_second(uint32_t& unfulfilled_streak, uint64_t missed_delta, uint64_t fail_streak,
                                    const RtxGovernorActions& actions) {
  // Advanced first, so the decision uses the streak that includes this second.
  unfulfilled_streak = next_unfulfilled_streak(unfulfilled_streak, missed_delta);
  switch (decide_rtx_governor_step(unfulfilled_streak, missed_delta, fail_streak)) {
    case RtxGovernorStep::None:
      return {};
    case RtxGovernorStep::Pt84Burst:
      actions.send_pt84_burst();
      return "zeVAdez WIP016_NET_RECOVERY_RTX_PT84_ONLY: unfulfilled_streak=2 "
             "action=pt84_resync_no_FLUSH_no_rebuild feedback_healthy=true";
    case RtxGovernorStep::SoftFlush: {
      // The flush runs before the line is put together, so the graph summary in it shows the state
      // after the attempt.
      const bool flush_ok = actions.soft_flush();
      std::string line = "zeVAdez WIP016_NET_RECOVERY_RTX_SOFT_FLUSH_ATTEMPT: unfulfilled_streak=4 flush_ok=" +
                         std::string(flush_ok ? "true" : "false") + " action=" +
                         (flush_ok ? "resume_same_RTSP_session" : "wait_for_rebuild_threshold") + " " +
                         actions.graph_summary();
      // After a failed flush the streak stays at 4: the next miss makes it 5 and does nothing, and
      // one more makes it 6 and asks for the rebuild.
      if (flush_ok) unfulfilled_streak = 0;
      return line;
    }
    case RtxGovernorStep::Rebuild:
      actions.request_rebuild();
      return "zeVAdez WIP016_NET_RECOVERY_RECEIVER_UNRECOVERABLE_RTX: unfulfilled_streak=" +
             std::to_string(unfulfilled_streak) +
             " action=full_SETUP_RECORD_rebuild rtp_timestamp_step_preserved=352 soft_flush_threshold=4 "
             "rebuild_threshold=6 " +
             actions.graph_summary();
  }
  return {};
}

// The reservoir streak and the policy are fixed text, not measurements; an empty label is written
// as "unknown".
std::string format_network_cache_score_line(const NetworkCacheScore& score, const NetworkTickSigns& signs,
                                            uint64_t cache_ms, const std::string& cache_label) {
  return "zeVAdez BREL_STYLE_NETWORK_CACHE_SCORE: score=" + std::to_string(score.score) +
         " clean_seconds=" + std::to_string(score.clean_seconds) +
         " pt85_delta=" + std::to_string(signs.pt85_delta) +
         " pt85_missed_delta=" + std::to_string(signs.missed_delta) +
         " feedback_fail_delta=" + std::to_string(signs.feedback_fail_delta) +
         " feedback_fail_streak=" + std::to_string(signs.fail_streak) +
         " late_delta=" + std::to_string(signs.late_delta) + " reservoir_low_streak=0 current_cache_ms=" +
         std::to_string(cache_ms) + " current_cache_label=" + (cache_label.empty() ? "unknown" : cache_label) +
         " policy=reservoir_only_does_not_score_network_glitch_sysvad_ddr_prime_active_no_cache_raise";
}

std::string format_rtx_activity_line(uint64_t pt85_delta, uint64_t missed_delta, uint64_t cache_depth,
                                     uint64_t cache_capacity) {
  return "zeVAdez NETWORK_GOVERNOR_RTX_ACTIVITY: pt85_delta=" + std::to_string(pt85_delta) +
         " missed_delta=" + std::to_string(missed_delta) + " cache_depth=" + std::to_string(cache_depth) +
         " cache_capacity=" + std::to_string(cache_capacity) +
         " action=score_network_glitch_not_immediate_2sec_escalation";
}
