#pragma once
// The decisions of the /feedback heartbeat, apart from the thread that acts
// on them: how the interval backs off and what each failure escalates to,
// and the heartbeat's own lines. Pure functions, any thread.
#include <cstdint>
#include <string>

inline constexpr uint32_t kFeedbackBaseIntervalMs = 2000;
inline constexpr uint32_t kFeedbackLongestIntervalMs = 8000;

// A plain failure doubles the wait (2000..8000 ms); a dead one (the control
// connection lost) keeps it.
[[nodiscard]] uint32_t next_feedback_interval_ms(uint32_t interval_ms, bool dead);
// 100 ms slices of one wait: max(1, (max(interval, 100) + 99) / 100).
[[nodiscard]] uint32_t feedback_wait_slices(uint32_t interval_ms);
// Success lines for attempts 1 to 3, then every 15th.
[[nodiscard]] bool is_logged_feedback_success(uint64_t attempt);

// What one failure with the streak it reached sets off. A failure that left
// the control connection unusable (closed, reset, timed out, refused, or an
// answer that could not be used) is dead: no answer can come on that
// connection again, so the rebuild is due at once, with nothing before it.
// Plain failures (an error answer, the gate's refusal) escalate by streak.
struct HeartbeatEscalation {
  bool soft_fault_line = false;  // first plain failure: a line, nothing else
  uint32_t pt84_packets = 0;     // 0: no burst
  uint32_t pt84_spacing_ms = 0;
  bool soft_flush = false;       // plain streak of exactly 4 or 6
  bool rebuild = false;          // connection lost; plain streak >= 7
};
[[nodiscard]] HeartbeatEscalation decide_heartbeat_escalation(uint32_t streak, bool connection_lost);

// The heartbeat's lines; summaries and snapshots are passed in whole.
[[nodiscard]] std::string format_heartbeat_start_line(const std::string& rtsp_summary,
                                                      const std::string& authority_summary);
[[nodiscard]] std::string format_heartbeat_ok_line(uint64_t attempt, const std::string& result_text,
                                                   const std::string& health_snapshot);
[[nodiscard]] std::string format_heartbeat_fail_line(uint64_t attempt, uint32_t streak, bool dead, uint32_t backoff_ms,
                                                     bool control_rebuild_required, const std::string& result_text,
                                                     const std::string& health_snapshot);
[[nodiscard]] std::string format_heartbeat_soft_fault_line(uint32_t backoff_ms);
[[nodiscard]] std::string format_heartbeat_soft_flush_ok_line(uint32_t streak, const std::string& rtsp_summary,
                                                              const std::string& authority_summary);
[[nodiscard]] std::string format_heartbeat_stale_session_line(uint64_t attempt, uint32_t streak, bool dead,
                                                              const std::string& authority_summary);

// A failure with a stop raised (most often the stop's own cut of the wait):
// neither counted nor escalated.
[[nodiscard]] std::string format_heartbeat_stopped_line(uint64_t attempt, const std::string& result_text);

struct HeartbeatTotals {
  uint64_t attempts = 0, ok = 0, fail = 0;
  uint32_t fail_streak = 0;
  uint32_t interval_ms = kFeedbackBaseIntervalMs;
  bool recovery_requested = false, process_stop = false, session_stop = false;
};
[[nodiscard]] std::string format_heartbeat_exit_line(const HeartbeatTotals& totals, const std::string& stop_snapshot);
