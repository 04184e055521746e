/*
 * Supervises a running session once a second. Each tick turns the stream's cumulative counters
 * into one window of deltas against a stored baseline, and that window then feeds the buffer
 * governor, the five-second sums, the idle park, the render-risk result and the network score, in
 * that order. State carried between ticks lives on this thread's stack, while results for other
 * threads leave through the context's atomics and one text under a mutex. The baseline is replaced
 * last, because the steps before it still subtract the old one, and the tick counter rises late,
 * so earlier steps see the number of ticks before this one.
 */
#include "pipeline/stream_time_sync.h"
#include "playback/health/health_monitor_thread.h"

#include <optional>
#include <string>

#include "core/log.h"
#include "fsm/network_shadow.h"
#include "pipeline/stream_binding.h"
#include "pipeline/stream_handle_snapshot.h"
#include "platform/process_signals.h"
#include "playback/health/buffer_governor_tick.h"
#include "playback/health/health_lines.h"
#include "playback/health/health_monitor_policy.h"
#include "playback/health/network_cache_score.h"
#include "playback/health/session_thread_fault.h"
#include "playback/health/soft_flush_chain.h"
#include "playback/health/supervisor_wait.h"
#include "rtp/rtx_cache_global.h"

namespace {

// Ten slices of 100 ms make the one-second tick; slicing lets a stop cut the wait short.
constexpr uint32_t kTickSlices = 10;
constexpr const char* kRtxSoftFlushWhy = "rtx_unfulfilled_streak_4";
constexpr const char* kRtxRebuildWhy = "rtx_unfulfilled_streak_6";

// What the monitor keeps from one tick to the next.
struct MonitorState {
  // Cumulative counters as they stood at the end of the previous tick; the deltas of a tick are
  // taken against them.
  HealthBaseline baseline;
  HealthWindow five_seconds;
  // Moves on only when a five-second line is written, so that line compares against the previous
  // such line and not the previous tick.
  NetworkShadowSnapshot previous_shadow;
  NetworkCacheScore score;
  uint32_t unfulfilled_streak = 0;
  MonitorActivity activity;
  uint64_t idle_park_seconds = 0;
  uint64_t counter_reset_event_id = 0;
  // Rises and falls with the seconds; the context separately keeps the highest value reached.
  uint32_t render_risk_streak = 0;
  bool survival_reported = false;
};

// Four separate loads, so the heartbeat may count between them and the values need not add up
// exactly.
HeartbeatCounts heartbeat_counts(HealthMonitorContext& c) {
  HeartbeatCounts counts;
  counts.attempts = c.attempts.load();
  counts.ok = c.ok_count.load();
  counts.fail = c.fail_count.load();
  counts.fail_streak = c.fail_streak.load();
  return counts;
}

HealthBaseline fresh_baseline(HealthMonitorContext& c) {
  // Taken fresh, so that what happened since the tick's own readings falls
  // into no second's deltas.
  const StreamHandleSnapshot stream = snapshot_stream_handle(c.stream);
  return make_health_baseline(stream, snapshot_rtx_cache_stats(), heartbeat_counts(c));
}

std::string authority_summary(HealthMonitorContext& c) {
  return format_graph_authority_summary(c.graph_authority, "graph_authority");
}

// Must run before note_render_health raises the tick counter, since the governor's line schedule
// is based on the ticks before this one. An empty line means there is nothing to log.
void decide_buffer(HealthMonitorContext& c, const HealthWindow& w) {
  const BufferGovernorTickLines lines =
      run_buffer_governor_tick(c.buffer_governor, c.stream, w,
                               BufferGovernorTick{c.source_kind, c.fail_streak.load(),
                                                  is_running_like(c.graph_authority), c.windows.load()});
  if (!lines.snapshot.empty()) log_line(lines.snapshot);
  if (!lines.decision.empty()) log_line(lines.decision);
}

void log_five_second_line(HealthMonitorContext& c, MonitorState& m, const StreamHandleSnapshot& s) {
  const NetworkShadowSnapshot shadow = copy_network_shadow_snapshot();
  const std::string media_state = five_second_media_state(m.five_seconds, m.activity.ever_active);
  // The counter still excludes this tick, hence the + 1: with four ticks finished, the fifth
  // writes 5 as its window number.
  log_line(format_render_health_5s(c.session_id, c.windows.load() + 1, m.five_seconds, s, shadow, m.previous_shadow,
                                   media_state, m.activity.idle_seconds * 1000, m.idle_park_seconds,
                                   m.activity.parked));
  m.previous_shadow = shadow;
  // Starts the next sum from zero; without this the following line would cover ten seconds.
  m.five_seconds = HealthWindow{};
}

void note_render_health(HealthMonitorContext& c, MonitorState& m, const HealthWindow& w) {
  const char* action = step_render_risk(m.render_risk_streak, w.render_risk);
  // fetch_add returns the old value, so + 1 gives the count including this tick.
  const uint64_t windows = c.windows.fetch_add(1) + 1;
  const uint64_t risk_windows = w.render_risk ? c.risk_windows.fetch_add(1) + 1 : c.risk_windows.load();
  uint32_t seen = c.max_render_risk_streak.load();
  // Raises the shared maximum without ever lowering it. A failed exchange reloads `seen`, so the
  // loop ends once the value is stored or a maximum at least as high is already there.
  while (m.render_risk_streak > seen && !c.max_render_risk_streak.compare_exchange_weak(seen, m.render_risk_streak)) {
  }
  // Latches: nothing in this loop sets the flag back to true, so one streak of 8 marks the whole
  // session even if later seconds are clean.
  if (m.render_risk_streak >= kRenderRiskUnhealthyStreak) c.render_healthy.store(false);
  log_line(format_audio_render_health(c.session_id, w, 0, 0, m.render_risk_streak, std::string(action)));
  RenderHealthTotals totals;
  totals.windows = windows;
  totals.risk_windows = risk_windows;
  totals.max_render_risk_streak = c.max_render_risk_streak.load();
  const std::string proof = format_render_proof_text(totals, w);
  // The text is built before the lock is taken, so the reader waits at most for one string
  // assignment.
  std::lock_guard<std::mutex> lock(c.render_proof_text.mutex);
  c.render_proof_text.text = proof;
}

// The callables hold the context by reference, so they must not outlive it; score_network builds
// them anew and uses them up within one tick.
RtxGovernorActions rtx_governor_actions(HealthMonitorContext& c) {
  RtxGovernorActions actions;
  actions.send_pt84_burst = [&c] {
    std::string text;
    send_pt84_resync_burst(c.stream, 3, 30, text);
    if (!text.empty()) log_line(text);
  };
  actions.soft_flush = [&c] {
    return run_soft_flush_chain(c.stream, c.rtsp_machine, c.graph_authority, kRtxSoftFlushWhy,
                                rtx_governor_soft_flush_texts());
  };
  actions.request_rebuild = [&c] {
    request_rebuild(c.graph_authority, kRtxRebuildWhy);
    // The recovery mark is set before the stop, so it is already in place when the session is told
    // to end.
    c.recovery_requested.store(true);
    c.session_stop.store(true);
  };
  actions.graph_summary = [&c] { return authority_summary(c); };
  return actions;
}

void score_network(HealthMonitorContext& c, MonitorState& m, const StreamHandleSnapshot& s, const RtxCacheStats& r,
                   const ProfileCacheTarget& plan) {
  const HealthBaseline& b = m.baseline;
  // A counter that went backwards gives 0 instead of wrapping: from 8 down to 5 the plain unsigned
  // difference would be close to 2^64 and would look like a burst of trouble.
  auto delta = [](uint64_t current, uint64_t previous) { return current > previous ? current - previous : 0; };
  NetworkTickSigns signs;
  signs.pt85_delta = delta(r.pt85_requests, b.rtx.pt85_requests);
  signs.missed_delta = delta(r.pt85_missed_packets, b.rtx.pt85_missed_packets);
  signs.feedback_fail_delta = delta(c.fail_count.load(), b.fail);
  signs.fail_streak = c.fail_streak.load();
  signs.late_delta = delta(s.rtp_late_events, b.snapshot.rtp_late_events);
  signs.seq_gap_delta = delta(s.rtp_seq_gaps, b.snapshot.rtp_seq_gaps);
  signs.timestamp_gap_delta = delta(s.rtp_timestamp_gaps, b.snapshot.rtp_timestamp_gaps);
  signs.jitter_ms = s.jitter_ms;
  if (apply_network_score_second(m.score, signs)) {
    log_line(format_network_cache_score_line(m.score, signs, plan.target_ms, plan.tier_label));
  }
  if (signs.pt85_delta > 0) {
    log_line(format_rtx_activity_line(signs.pt85_delta, signs.missed_delta, r.depth, r.capacity));
  }
  // The governor advances the streak in place and may flush or request a rebuild before it returns
  // its line.
  const std::string line =
      run_rtx_governor_second(m.unfulfilled_streak, signs.missed_delta, signs.fail_streak, rtx_governor_actions(c));
  if (!line.empty()) log_line(line);
}

void run_tick(HealthMonitorContext& c, MonitorState& m) {
  HealthWindow w;
  // Besides building the line, this call fills `w`, which the rest of the tick reads, so it has to
  // come first.
  log_line(format_master_clock_graph_health(c.session_id, source_kind_name(c.source_kind),
                                            static_cast<int32_t>(c.profile), c.stream, c.reservoir, m.baseline,
                                            heartbeat_counts(c), c.recovery_requested.load(), w));
  decide_buffer(c, w);
  const RtxCacheStats r = snapshot_rtx_cache_stats();
  // Taken after the governor has acted, and shared by the remaining steps so that they judge the
  // same readings.
  const StreamHandleSnapshot s = snapshot_stream_handle(c.stream);
  if (w.counter_reset) {
    log_line(format_counter_reset_event_line(++m.counter_reset_event_id, c.session_id,
                                             copy_network_shadow_snapshot().generation, c.source_kind, w,
                                             counter_reset_capture_stats(c.source_kind), s));
  }
  // Added before the five-second check, so the line written on the fifth tick includes that tick's
  // own second.
  accumulate_five_seconds(m.five_seconds, w);
  note_second_activity(m.activity, is_active_second(w));
  if (is_five_second_tick(c.windows.load())) log_five_second_line(c, m, s);
  if (take_idle_park(m.activity, m.idle_park_seconds)) {
    log_line(format_prolonged_idle_park_line(c.session_id, m.activity.idle_seconds, m.idle_park_seconds));
    // Only raises the flag; the tick still runs to its end and the loop then stops.
    c.session_stop.store(true);
  }
  // The latch lets the mark and its line happen once per monitor run, however long the pass stays
  // visible in the snapshot.
  if (s.survival_pass && !m.survival_reported) {
    mark_experiment30_survival_pass(c.stream);
    m.survival_reported = true;
    log_line(format_survival_line(s));
  }
  ProfileCacheTarget plan;
  {
    // Copies the plan and releases the reservoir's mutex at once, so it is not held during logging
    // or a soft flush.
    std::lock_guard<std::mutex> lock(c.reservoir.mutex);
    plan = c.reservoir.plan;
  }
  note_render_health(c, m, w);
  score_network(c, m, s, r, plan);
  m.baseline = fresh_baseline(c);
}

void run_monitor(HealthMonitorContext& c) {
  log_line(format_monitor_ready_line(authority_summary(c)));
  MonitorState m;
  // Taken before the first wait, so the first tick measures its own second and not all that the
  // counters gathered earlier.
  m.baseline = fresh_baseline(c);
  m.previous_shadow = copy_network_shadow_snapshot();
  m.idle_park_seconds = read_idle_park_seconds();
  log_line(format_idle_park_policy_line(m.idle_park_seconds));
  while (!c.monitor_stop.load() && !c.session_stop.load()) {
    // A session stop during the wait still lets this tick run; the loop ends
    // at the next look at session_stop.
    wait_in_stop_slices(kTickSlices, c.monitor_stop, c.session_stop);
    // A monitor stop during the wait skips the tick, so the joining worker does not wait for a
    // governor action.
    if (c.monitor_stop.load()) break;
    run_tick(c, m);
  }
}

}  // namespace

void master_clock_graph_health_thread(HealthMonitorContext context) {
  const ThreadFaultStack fault_stack;
  // An escaped exception would leave the session without its health lines
  // and governors: it ends the session as a failure instead.
  static constexpr SessionThreadFaultTexts kFault{
      "zeVAdez MASTER_CLOCK_GRAPH_HEALTH_THREAD_EXCEPTION: ", "health_monitor_thread_exception",
      "zeVAdez MASTER_CLOCK_GRAPH_HEALTH_THREAD_UNKNOWN_EXCEPTION", "health_monitor_thread_unknown_exception"};
  (void)run_session_thread_body([&context] { run_monitor(context); }, kFault);
  // Also reached after an exception, because the wrapper swallows it and its result is discarded;
  // this line alone does not prove a normal end.
  log_line("zeVAdez MASTER_CLOCK_GRAPH_HEALTH_THREAD_EXIT: stopped=true");
}
