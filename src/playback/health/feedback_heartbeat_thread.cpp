#include "pipeline/stream_time_sync.h"
#include "playback/health/feedback_heartbeat_thread.h"

#include <mutex>
#include <optional>
#include <string>

#include "control/rtsp_failure_kind.h"
#include "core/log.h"
#include "platform/process_signals.h"
#include "platform/socket_api.h"
#include "playback/app_state.h"
#include "playback/health/feedback_heartbeat_policy.h"
#include "playback/health/session_thread_fault.h"
#include "playback/health/soft_flush_chain.h"
#include "playback/stop_request.h"
#include "playback/health/supervisor_wait.h"
#include "session/feedback_request.h"
#include "session/session_serializer.h"

namespace {

constexpr const char* kRebuildWhy = "feedback_failure_rebuild_threshold";

std::string authority_summary(FeedbackHeartbeatContext& c) {
  return format_graph_authority_summary(c.graph_authority, "graph_authority");
}

std::string health_snapshot(FeedbackHeartbeatContext& c) {
  return format_control_health_snapshot(c.control_health, "control_health");
}

// One /feedback through the RTSP machine's gate; a refusal is a plain failure
// whose text is the gate's. A failure that left the control connection
// unusable sets `lost` to its kind.
bool request_feedback(FeedbackHeartbeatContext& c, std::string& result, std::optional<RtspFailureKind>& lost) {
  std::string refusal;
  if (!feedback(c.rtsp_machine, refusal)) {
    result += refusal;
    return false;
  }
  std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
  const bool ok = send_feedback(g_state.control_session, result);
  if (ok) {
    note_feedback_ok(c.rtsp_machine);
  } else {
    lost = control_connection_loss(g_state.control_session);
  }
  return ok;
}

// Once a stop is raised the session is ending: a failure then (most often the
// stop's own cut of the request's wait) says nothing about the receiver.
bool stop_raised(const FeedbackHeartbeatContext& c) {
  return g_state.stop.load() || c.heartbeat_stop.load() || c.session_stop.load();
}

void note_success(FeedbackHeartbeatContext& c, uint64_t attempt, std::string& result) {
  note_feedback_answered(c.stream);
  c.ok_count.fetch_add(1);
  c.fail_streak.store(0);
  c.interval_ms = kFeedbackBaseIntervalMs;
  std::string event;
  apply_control_health_event(c.control_health, ControlHealthEvent::FeedbackOk, event);
  if (!is_logged_feedback_success(attempt)) return;
  result += event;
  log_line(format_heartbeat_ok_line(attempt, result, health_snapshot(c)));
}

void request_rebuild_of_session(FeedbackHeartbeatContext& c, uint64_t attempt, uint32_t streak, bool dead) {
  std::string lines;
  set_tearing_down(c.rtsp_machine, lines, kRebuildWhy);
  request_rebuild(c.graph_authority, kRebuildWhy);
  {
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    mark_serializer_recovering(g_state.control_session, lines);
  }
  if (!lines.empty()) log_line(lines);
  c.recovery_requested.store(true);
  c.session_stop.store(true);
  log_line(format_heartbeat_stale_session_line(attempt, streak, dead, authority_summary(c)));
}

// Counts and escalates one failure; true when the thread must end (a rebuild
// was requested, or a stop was raised).
bool handle_failure(FeedbackHeartbeatContext& c, uint64_t attempt, std::string& result,
                    std::optional<RtspFailureKind> lost) {
  if (stop_raised(c)) {
    log_line(format_heartbeat_stopped_line(attempt, result));
    return true;
  }
  c.fail_count.fetch_add(1);
  const uint32_t streak = c.fail_streak.fetch_add(1) + 1;
  const bool dead = lost.has_value();
  if (lost) result.insert(0, std::string("rtsp_failure_kind=") + rtsp_failure_kind_name(*lost) + " ");
  c.interval_ms = next_feedback_interval_ms(c.interval_ms, dead);
  const uint32_t backoff = c.interval_ms;
  apply_control_health_event(c.control_health,
                             dead ? ControlHealthEvent::TcpSocketError : ControlHealthEvent::FeedbackTimeout, result);
  log_line(format_heartbeat_fail_line(attempt, streak, dead, backoff,
                                      is_control_health_rebuild_required(c.control_health), result,
                                      health_snapshot(c)));
  const HeartbeatEscalation step = decide_heartbeat_escalation(streak, dead);
  if (step.soft_fault_line) log_line(format_heartbeat_soft_fault_line(backoff));
  if (step.pt84_packets > 0) {
    std::string burst;
    send_pt84_resync_burst(c.stream, step.pt84_packets, step.pt84_spacing_ms, burst);
    if (!burst.empty()) log_line(burst);
  }
  if (step.soft_flush) {
    const std::string why = "feedback_fail_streak_" + std::to_string(streak);
    if (run_soft_flush_chain(c.stream, c.rtsp_machine, c.graph_authority, why, heartbeat_soft_flush_texts())) {
      c.fail_streak.store(0);
      c.interval_ms = kFeedbackBaseIntervalMs;
      log_line(format_heartbeat_soft_flush_ok_line(
          streak, format_rtsp_session_summary(c.rtsp_machine, "rtsp_state"), authority_summary(c)));
      return false;
    }
  }
  if (!step.rebuild) return false;
  request_rebuild_of_session(c, attempt, streak, dead);
  return true;
}

// A receiver that closed or reset the control connection need not wait for
// the next /feedback to be noticed. Never waits for the control session: a
// request in flight holds it, and its own failure tells the same.
bool receiver_closed_control_connection() {
  std::unique_lock<std::mutex> lock(g_state.control_session_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const HkpClient* client = g_state.control_session.client.get();
  return client != nullptr && client->sock >= 0 && stream_peer_gone(client->sock);
}

void run_heartbeat(FeedbackHeartbeatContext& c) {
  log_line(format_heartbeat_start_line(format_rtsp_session_summary(c.rtsp_machine, "rtsp_state"),
                                       authority_summary(c)));
  while (!c.heartbeat_stop.load()) {
    if (c.session_stop.load()) break;
    // Cut short, the /feedback goes at once and its failure rebuilds.
    if (wait_in_slices_until(feedback_wait_slices(c.interval_ms), c.heartbeat_stop, c.session_stop,
                             receiver_closed_control_connection) == SliceWaitEnd::Stopped) {
      break;
    }
    std::string result;
    std::optional<RtspFailureKind> lost;
    const bool ok = request_feedback(c, result, lost);
    const uint64_t attempt = c.attempts.fetch_add(1) + 1;
    if (ok) {
      note_success(c, attempt, result);
    } else if (handle_failure(c, attempt, result, lost)) {
      break;
    }
  }
}

}  // namespace

void feedback_heartbeat_thread(FeedbackHeartbeatContext context) {
  const ThreadFaultStack fault_stack;
  // An escaped exception would leave the session without /feedback and
  // without its rebuild path: it ends the session as a failure instead.
  static constexpr SessionThreadFaultTexts kFault{
      "zeVAdez FEEDBACK_HEARTBEAT_THREAD_EXCEPTION: ", "feedback_heartbeat_thread_exception",
      "zeVAdez FEEDBACK_HEARTBEAT_THREAD_UNKNOWN_EXCEPTION", "feedback_heartbeat_thread_unknown_exception"};
  (void)run_session_thread_body([&context] { run_heartbeat(context); }, kFault);
  HeartbeatTotals totals;
  totals.attempts = context.attempts.load();
  totals.ok = context.ok_count.load();
  totals.fail = context.fail_count.load();
  totals.fail_streak = context.fail_streak.load();
  totals.interval_ms = context.interval_ms;
  totals.recovery_requested = context.recovery_requested.load();
  totals.process_stop = g_state.stop.load();
  totals.session_stop = context.session_stop.load();
  log_line(format_heartbeat_exit_line(totals, format_stop_snapshot()));
}
