/*
 * Holds the arithmetic and the texts behind the /feedback heartbeat and keeps no state: each
 * result follows from its arguments. After a failure the thread raises its streak, takes the new
 * wait from next_feedback_interval_ms and then acts on decide_heartbeat_escalation in the order
 * line, burst, soft flush, rebuild. Streak and interval live with the thread, which sets them back
 * after a success or a soft flush that worked.
 */
#include "playback/health/feedback_heartbeat_policy.h"

#include <algorithm>

#include "core/text.h"

namespace {

constexpr uint32_t kPlainStreakRebuild = 7;

}  // namespace

// A first plain failure turns 2000 into 4000, the next gives 8000, and there it stays. Doubling in
// 64 bits keeps a large interval from wrapping before the clamp; an interval of 0 comes out as
// 2000.
uint32_t next_feedback_interval_ms(uint32_t interval_ms, bool dead) {
  if (dead) return interval_ms;
  const uint64_t doubled = 2ULL * interval_ms;
  return static_cast<uint32_t>(
      std::min<uint64_t>(kFeedbackLongestIntervalMs, std::max<uint64_t>(kFeedbackBaseIntervalMs, doubled)));
}

uint32_t feedback_wait_slices(uint32_t interval_ms) {
  // Rounds up, so a wait is not cut short: 2000 gives 20 slices, 2050 gives 21, and 0 is first
  // raised to 100 and gives 1.
  const uint64_t slices = (std::max<uint64_t>(interval_ms, 100) + 99) / 100;
  return static_cast<uint32_t>(std::max<uint64_t>(1, slices));
}

bool is_logged_feedback_success(uint64_t attempt) { return attempt <= 3 || attempt % 15 == 0; }

HeartbeatEscalation decide_heartbeat_escalation(uint32_t streak, bool connection_lost) {
  HeartbeatEscalation step;
  // A streak of 0 means there is no failure to answer, so even connection_lost sets nothing off.
  if (streak == 0) return step;
  if (connection_lost) {
    step.rebuild = true;
    return step;
  }
  step.soft_fault_line = streak == 1;
  // Holds from the second plain failure on, so the bursts also go out at streaks 4, 6 and 7, ahead
  // of the flush or the rebuild.
  if (streak >= 2) {
    step.pt84_packets = 3;
    step.pt84_spacing_ms = 30;
  }
  // The thread zeroes the streak when a flush works, so streak 6 is reached after the flush at 4
  // failed, and the rebuild at 7 after both did.
  step.soft_flush = streak == 4 || streak == 6;
  step.rebuild = streak >= kPlainStreakRebuild;
  return step;
}

std::string format_heartbeat_start_line(const std::string& rtsp_summary, const std::string& authority_summary) {
  return "zeVAdez WIP016_FEEDBACK_HEARTBEAT_THREAD_START: base_interval_ms=2000 backoff=2s_4s_8s "
         "rtsp_liveness_precheck=false tarn_request_shape=true rtsp_serialized=true rtp_thread_slave=true "
         "net_recovery=graph_authority_conservative fail1_log_only fail2_pt84 fail4_soft_FLUSH "
         "rebuild_dead5_nondead7 receiver_truth_pt85=true local_m5_stimulus_default=false " +
         rtsp_summary + " " + authority_summary;
}

std::string format_heartbeat_ok_line(uint64_t attempt, const std::string& result_text,
                                     const std::string& health_snapshot) {
  // Interval and streak are literal text here: the thread has already set them back to 2000 and 0
  // when it asks for this line.
  return "zeVAdez FEEDBACK_HEARTBEAT_OK: attempt=" + std::to_string(attempt) +
         " interval_ms=2000 backoff_reset_ms=2000 net_fail_streak=0 " + result_text + " " + health_snapshot;
}

std::string format_heartbeat_fail_line(uint64_t attempt, uint32_t streak, bool dead, uint32_t backoff_ms,
                                       bool control_rebuild_required, const std::string& result_text,
                                       const std::string& health_snapshot) {
  return "zeVAdez FEEDBACK_HEARTBEAT_FAIL: attempt=" + std::to_string(attempt) + " streak=" + std::to_string(streak) +
         " rtsp_dead=" + bool_text(dead) + " backoff_ms=" + std::to_string(backoff_ms) +
         " control_rebuild_required=" + bool_text(control_rebuild_required) +
         " soft_continue_before_threshold=true " + result_text + " " + health_snapshot;
}

std::string format_heartbeat_soft_fault_line(uint32_t backoff_ms) {
  return "zeVAdez WIP016_NET_RECOVERY_SOFT_FAULT: streak=1 action=log_only_keep_RTP_running_no_PT84_no_FLUSH "
         "graph_authority_conservative=true backoff_ms=" +
         std::to_string(backoff_ms);
}

std::string format_heartbeat_soft_flush_ok_line(uint32_t streak, const std::string& rtsp_summary,
                                                const std::string& authority_summary) {
  return "zeVAdez WIP016_NET_RECOVERY_SOFT_FLUSH_REANCHOR_OK: streak=" + std::to_string(streak) +
         " action=resume_same_RTSP_session marker_next_packet=true full_SETUP_RECORD_rebuild=false " + rtsp_summary +
         " " + authority_summary;
}

std::string format_heartbeat_stale_session_line(uint64_t attempt, uint32_t streak, bool dead,
                                                const std::string& authority_summary) {
  return "zeVAdez NET_RECOVERY_STALE_SESSION_DETECTED: attempt=" + std::to_string(attempt) +
         " streak=" + std::to_string(streak) + " rtsp_dead=" + bool_text(dead) +
         " policy=wip016_graph_authority_dead5_nondead7 action=stop_current_stream_and_full_SETUP_RECORD_rebuild "
         "user_stop=false " +
         authority_summary;
}

std::string format_heartbeat_stopped_line(uint64_t attempt, const std::string& result_text) {
  // The attempt is already in the attempts total but in neither ok nor fail, so the exit line can
  // show attempts=10 with ok=9 and fail=0.
  return "zeVAdez FEEDBACK_HEARTBEAT_FAIL_AFTER_STOP: attempt=" + std::to_string(attempt) +
         " counted=false escalation=none " + result_text;
}

std::string format_heartbeat_exit_line(const HeartbeatTotals& t, const std::string& stop_snapshot) {
  return "zeVAdez FEEDBACK_HEARTBEAT_THREAD_EXIT: attempts=" + std::to_string(t.attempts) +
         " ok=" + std::to_string(t.ok) + " fail=" + std::to_string(t.fail) +
         " fail_streak=" + std::to_string(t.fail_streak) + " final_backoff_ms=" + std::to_string(t.interval_ms) +
         " recovery_requested=" + bool_text(t.recovery_requested) + " stop_flag=" + bool_text(t.process_stop) +
         " session_stop=" + bool_text(t.session_stop) + " " + stop_snapshot;
}
