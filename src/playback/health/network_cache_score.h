#pragma once
// The health monitor's last steps of every one-second tick: the network cache
// score (a bounded report of network trouble that changes nothing) and the
// retransmission governor (PT84 bursts, then a soft FLUSH, then a rebuild
// while the receiver keeps asking for packets the cache no longer holds).
// The monitor thread owns both records; no locks here.
#include <cstdint>
#include <functional>
#include <string>

struct NetworkCacheScore {
  int32_t score = 0;          // 0..100
  int32_t clean_seconds = 0;  // consecutive seconds without a scored sign
};

// One second's network observations; every delta is against the previous tick
// and never below 0.
struct NetworkTickSigns {
  uint64_t pt85_delta = 0;    // retransmission requests
  uint64_t missed_delta = 0;  // requested packets the cache did not hold
  uint64_t feedback_fail_delta = 0;
  uint64_t fail_streak = 0;   // the heartbeat's consecutive /feedback failures
  uint64_t late_delta = 0;
  uint64_t seq_gap_delta = 0;
  uint64_t timestamp_gap_delta = 0;
  double jitter_ms = 0.0;
};

// 0..24: what one second adds to the score.
[[nodiscard]] int32_t network_score_increment(const NetworkTickSigns& signs);
// Applies one second; returns whether the second is worth the score line
// (jitter alone changes the score silently).
bool apply_network_score_second(NetworkCacheScore& score, const NetworkTickSigns& signs);
// +1 in a second with misses, else -1 down to 0.
[[nodiscard]] uint32_t next_unfulfilled_streak(uint32_t streak, uint64_t missed_delta);

enum class RtxGovernorStep { None, Pt84Burst, SoftFlush, Rebuild };
// What the governor does in a second, given the streak that second reached.
// Only seconds with misses act; the lighter steps only while /feedback is
// healthy, because the heartbeat owns the recovery of a failing control path.
[[nodiscard]] RtxGovernorStep decide_rtx_governor_step(uint32_t streak, uint64_t missed_delta, uint64_t fail_streak);

// The session operations the governor drives, handed in by the monitor.
struct RtxGovernorActions {
  std::function<void()> send_pt84_burst;       // 3 packets 30 ms apart; logs its own text
  std::function<bool()> soft_flush;             // the whole re-anchor chain; true when FLUSH succeeded
  std::function<void()> request_rebuild;        // graph authority, recovery_requested, session_stop
  std::function<std::string()> graph_summary;   // "graph_authority: ..." for the lines
};

// One tick's governor: advances the streak, acts, and returns the line to log
// (empty when nothing happened). A successful soft FLUSH resets the streak.
std::string run_rtx_governor_second(uint32_t& unfulfilled_streak, uint64_t missed_delta, uint64_t fail_streak,
                                    const RtxGovernorActions& actions);

[[nodiscard]] std::string format_network_cache_score_line(const NetworkCacheScore& score,
                                                          const NetworkTickSigns& signs, uint64_t cache_ms,
                                                          const std::string& cache_label);
[[nodiscard]] std::string format_rtx_activity_line(uint64_t pt85_delta, uint64_t missed_delta, uint64_t cache_depth,
                                                   uint64_t cache_capacity);
