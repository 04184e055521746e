/*
 * Builds the latency records of a live worker from three sources: the worker's own cache, figures
 * copied from the handle, and a snapshot of the receiver PLL. The start call must come first,
 * because it opens the window and sets the time from which the startup period is counted. Each
 * evaluation then feeds the window and decides separately whether a detail line is written as
 * well. The finish call appends the exit line and closes with the FINAL row. The start and finish
 * calls wait for the handle's mutex, while an evaluation only tries it, so the caller must not
 * hold that mutex in any of them.
 */
#include "pipeline/audio_worker_latcreep.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "core/build_info.h"
#include "core/clock.h"
#include "core/text.h"
#include "rtp/receiver_pll.h"

namespace {

// Enough for log fields: each load is atomic in itself, but two loads in a row may see values from
// different decisions.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The handle's figures the records read, copied under the handle's mutex.
struct HandleFigures {
  // False when the mutex was busy; the figures below are then zeros that were never read, not
  // empty queues.
  bool sampled = false;
  uint64_t packet_queue_depth = 0, pcm_queue_depth = 0, homepod_queue_depth = 0, homepod_queue_frames = 0;
  uint64_t translated_frames = 0, translator_blocks = 0;
  uint64_t late_events = 0, reset_events = 0, max_late_us = 0;
  uint64_t reanchor_requests = 0, reanchor_success = 0;
};

// Copies everything under one hold of the mutex, so the figures belong to the same moment, and
// formatting and file output happen after its release. With try_only a busy mutex yields the
// default figures at once, so that logging does not hold up the audio worker.
HandleFigures read_figures(StreamHandle& h, bool try_only) {
  HandleFigures f;
  std::unique_lock<std::mutex> lock(h.mutex, std::defer_lock);
  if (try_only && !lock.try_lock()) return f;
  if (!try_only) lock.lock();
  f.sampled = true;
  f.packet_queue_depth = h.packet_queue.size();
  f.pcm_queue_depth = h.pcm_queue.size();
  f.homepod_queue_depth = h.homepod_queue.size();
  f.homepod_queue_frames = h.homepod_queue_frames;
  f.translated_frames = h.homepod_translated_frames;
  f.translator_blocks = h.homepod_translator_blocks;
  f.late_events = h.rtp_pacing_late_events;
  f.reset_events = h.rtp_pacing_reset_events;
  f.max_late_us = h.rtp_pacing_max_late_us;
  f.reanchor_requests = h.soft_reanchor_requests;
  f.reanchor_success = h.soft_reanchor_success;
  return f;
}

// Digits counts significant digits, not decimals: with 6, 63.854875 prints as 63.8549 and 1234567
// as 1.23457e+06. The buffer has ample room for the 6 or 8 digits used here.
std::string g_text(double value, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
  return buffer;
}

// Each pair starts with its own space, so pairs can be joined without separators. The overloads
// take exactly these three types: a uint32_t converts equally well to all of them and would not
// compile as ambiguous, hence the casts at some callers.
std::string kv(const char* key, uint64_t value) { return std::string(" ") + key + "=" + std::to_string(value); }
std::string kv(const char* key, int64_t value) { return std::string(" ") + key + "=" + std::to_string(value); }
std::string kv(const char* key, bool value) { return std::string(" ") + key + "=" + bool_text(value); }

// Joins the two owners of the counters: source age, trims and underflows come from the worker's
// cache, the RTP pacing figures from the handle's copy. After a missed try-lock the pacing figures
// are therefore zero while the cache's are still current.
LatencyCreepLive live_values(const DdrCache& c, const HandleFigures& f) {
  LatencyCreepLive live;
  live.source_age_p50_us = static_cast<double>(c.age.p50_us);
  live.source_age_p95_us = c.age.p95_us;
  live.source_age_max_us = c.age.max_us;
  live.source_age_signal_valid = c.age.signal_valid;
  live.trim_events_total = c.trim_events;
  live.trim_frames_total = c.trimmed_frames;
  live.emergency_rebase_total = c.emergency_rebases;
  live.ddr_underflow_packets = c.underflow_packets;
  live.ddr_overwritten_frames = c.overwritten_frames;
  live.last_trim_action = c.last_trim_action;
  live.rtp_late_events_total = f.late_events;
  live.rtp_reset_events_total = f.reset_events;
  live.rtp_max_late_us = f.max_late_us;
  return live;
}

// Frames at 44.1 kHz as milliseconds, computed in floating point to keep the fraction: 2646 frames
// give 60 ms, 352 give about 7.98.
double backlog_ms(const DdrCache& c) { return static_cast<double>(ddr_cached_frames(c)) * 1000.0 / 44100.0; }

// Shared by the detail line and the exit line, so that both carry the same keys in the same order.
std::string source_age_keys(const DdrCache& c) {
  return kv("source_age_trim_frames_total", c.source_age_trim_frames) +
         kv("source_age_trim_events_total", c.source_age_trim_events) +
         kv("source_age_emergency_rebase_total", c.source_age_emergency_rebases) +
         kv("h11o_source_age_signal_valid", c.age.signal_valid) + kv("h11o_live_stamp_spans", c.age.live_spans) +
         kv("h11o_total_stamp_spans", c.age.total_spans) +
         kv("h11o_forced_live_stamp_spans", c.age.forced_live_spans) +
         kv("h11o_filler_live_stamp_spans", c.age.filler_live_spans) +
         " decision_basis=native_wasapi_qpc_true_source_age";
}

// Puts the whole record into one string, so that it is appended in a single call. Values inside
// the string literals are constant text and do not follow the session; only the joined-in values
// do. The ladder figures are the governor settings fixed at the worker's start, whereas the
// graph_decision keys are loaded from the handle's atomics at this moment, without its mutex.
std::string detail_line(int64_t now_ns, const char* reason, bool full_log, const DdrCache& c,
                        const AudioWorkerConfig& config, const HandleFigures& f, uint64_t blocks,
                        const GovernorDecisionFields& decision, const ReceiverPllSnapshot& pll) {
  const DdrGovernorSettings& g = config.governor;
  return "epoch_unix_ns_qpc_calibrated=" + std::to_string(now_ns) + " event=WIP016H11L_LATCREEP_1S" +
         kv("h11p_digest_mode", !full_log) + " h11p_detail_reason=" + reason + " source=WASAPI_Loopback build=" +
         fix_id_text() + " m01_ladder=active ladder_bottom_frames=0" + kv("ladder_target_frames", g.target_frames) +
         " ladder_target_ms=63.855" + kv("ladder_soft_high_frames", g.soft_high_frames) +
         kv("ladder_hard_high_frames", g.hard_high_frames) +
         kv("ladder_emergency_high_frames", g.emergency_high_frames) +
         " m02_source_policy=wasapi_loopback_trim_allowed_audio_file_no_trim_test_tone_no_trim"
         " m03_policy_lifecycle=session_locked"
         " m04_wasapi_capture_buffer=active profile_capture_buffer_ms=60 profile_idle_sleep_ms=2"
         " m05_graph_staged_source_bridge=active" +
         kv("input_blocks_this_wake", blocks) + kv("homepod_queue_sample_ok", f.sampled) +
         kv("pcm_queue_depth", f.pcm_queue_depth) + kv("homepod_queue_depth", f.homepod_queue_depth) +
         kv("homepod_queue_frames", f.homepod_queue_frames) + " m06_hanoi_private_translator=active" +
         kv("translated_frames", f.translated_frames) + kv("translator_blocks", f.translator_blocks) +
         " m07_ddr_prime_cache=active" + kv("ddr_cache_frames", ddr_cached_frames(c)) +
         kv("ddr_target_frames", c.target_frames) + kv("ddr_target_ms", static_cast<uint64_t>(c.target_ms)) +
         kv("ddr_error_frames", c.error_frames) + kv("ddr_low_streak", static_cast<uint64_t>(c.low_streak)) +
         kv("ddr_critical_streak", static_cast<uint64_t>(c.critical_streak)) + " ddr_underflow_packets=0" +
         kv("ddr_overwritten_frames", c.overwritten_frames) + " m08_ddr_pll_asrc_ratio=active ddr_ratio=" +
         g_text(c.ratio, 8) + " ddr_ratio_target=" + g_text(c.ratio_target, 8) +
         " m09_rtp_packet_clock=active" + kv("rtp_late_events", f.late_events) +
         kv("rtp_reset_events", f.reset_events) + kv("rtp_max_late_us", f.max_late_us) +
         " m10_packet_spsc=active" + kv("packet_spsc_cap", config.graph_packet_cap) +
         kv("packet_spsc_depth", f.packet_queue_depth) + " m11_wasapi_trim_actuator=active" +
         kv("trim_frames_total", c.trimmed_frames) + kv("trim_events_total", c.trim_events) +
         kv("emergency_rebase_total", c.emergency_rebases) + " last_trim_action=" + c.last_trim_action +
         " m12_soft_reanchor_flush=recovery_only" + kv("soft_reanchor_requests", f.reanchor_requests) +
         kv("soft_reanchor_success", f.reanchor_success) + " m13_runtime_buffer_governor=decision_owner" +
         kv("graph_owned", g.graph_owned) +
         kv("graph_decision_action", static_cast<int64_t>(decision.action.load(kRelaxed))) +
         kv("graph_decision_trim_frames", decision.trim_frames.load(kRelaxed)) +
         " m14_receiver_feedback_pll=advisory" + kv("enabled", pll.period_slew_enabled) + kv("locked", pll.locked) +
         kv("samples", pll.samples) + kv("accepted", pll.accepted) + kv("rejected", pll.rejected) +
         " raw_ppm=" + g_text(pll.drift_ppm_raw, 6) + " filtered_ppm=" + g_text(pll.drift_ppm_filtered, 6) +
         " applied_ppm=" + g_text(pll.pll_ppm_applied, 6) + " last_rtt_us=0" +
         kv("last_sample_age_ms", pll.last_sample_age_ms) +
         " m15_gentle_pll_sample_surgery=disabled_by_default m16_brel_cache_raise_governor=disabled_or_trace_only"
         " m17_render_cache_escalation=disabled_or_trace_only"
         " m18_frame_forensic_ledger=primary_control_input_true_source_age" +
         kv("source_age_p50_us", c.age.p50_us) + kv("source_age_p95_us", c.age.p95_us) +
         kv("source_age_max_us", c.age.max_us) + " source_age_p50_ms=" + g_text(c.age.p50_us / 1000.0, 6) +
         " source_age_p95_ms=" + g_text(c.age.p95_us / 1000.0, 6) + " source_age_max_ms=" +
         g_text(c.age.max_us / 1000.0, 6) + kv("oldest_live_frame_index", c.age.oldest_live_frame_index) +
         kv("newest_live_frame_index", c.age.newest_live_frame_index) + source_age_keys(c) +
         " estimated_live_backlog_ms=" + g_text(backlog_ms(c), 6) + " rtp_timestamp_step_preserved=352";
}

}  // namespace

void start_worker_latcreep(WorkerLatCreep& r, StreamHandle& h) {
  ensure_latcreep_csv_header();
  r.start_ns = epoch_unix_ns_qpc();
  // Zero means that no detail line has been written yet, which makes the first evaluation due at
  // once.
  r.last_detail_ns = 0;
  const HandleFigures f = read_figures(h, false);
  // No cache figures exist yet, so the window opens on a default-built cache together with the
  // pacing counts the handle already has.
  start_latcreep_window(r.window, read_latcreep_settings(), r.start_ns, live_values(DdrCache{}, f));
}

void evaluate_worker_latcreep(WorkerLatCreep& r, StreamHandle& h, const DdrCache& c, const AudioWorkerConfig& config,
                              uint64_t blocks_this_wake) {
  const HandleFigures f = read_figures(h, true);
  const ReceiverPllSnapshot pll = snapshot_receiver_pll(receiver_pll_observer());
  ensure_latcreep_schema_logged();
  const int64_t now_ns = epoch_unix_ns_qpc();
  const LatencyCreepSettings& s = r.window.settings;
  // Runs on every evaluation, before the choice below, so that the window sees the evaluations
  // whose detail line is suppressed too.
  const bool anomaly =
      note_latcreep_window(r.window, live_values(c, f), now_ns, backlog_ms(c), f.packet_queue_depth,
                           f.homepod_queue_depth);
  const int64_t elapsed = now_ns - r.start_ns;
  // The cast comes before the multiplication because 3 seconds in nanoseconds already exceed a
  // signed 32-bit integer.
  const bool detail_due =
      r.last_detail_ns == 0 || now_ns - r.last_detail_ns >= static_cast<int64_t>(s.detail_sec) * 1000000000;
  // The first matching reason wins, so an anomaly during startup is logged as an anomaly. Without
  // one of the four reasons nothing is written.
  const char* reason = "suppressed";
  if (s.full_log) {
    reason = "full_env";
  } else if (anomaly) {
    reason = "anomaly";
  } else if (elapsed <= static_cast<int64_t>(s.startup_detail_sec) * 1000000000) {
    reason = "startup";
  } else if (detail_due) {
    reason = "sparse";
  }
  // Compares the text, since comparing the pointers would depend on how the literals are stored.
  // Returning here leaves last_detail_ns alone, so suppressed evaluations do not put off the next
  // sparse line.
  if (std::string(reason) == "suppressed") return;
  append_latcreep_log_line(detail_line(now_ns, reason, s.full_log, c, config, f, blocks_this_wake, h.governor, pll));
  // A line written for whatever reason restarts the sparse interval: if detail_sec were 30 and an
  // anomaly were logged at 100 s, the next sparse line would be due at 130 s.
  r.last_detail_ns = now_ns;
}

void finish_worker_latcreep(WorkerLatCreep& r, StreamHandle& h, const DdrCache& c, const AudioWorkerConfig& config,
                            uint64_t residual_frames) {
  // Repeated here because a worker may stop before its first evaluation.
  ensure_latcreep_schema_logged();
  append_latcreep_log_line(
      "epoch_unix_ns_qpc_calibrated=" + std::to_string(epoch_unix_ns_qpc()) +
      " event=WIP016H11M_LATCREEP_WORKER_EXIT reason=stop_after_drain_tail_guard" +
      kv("residual_tail_frames_discarded", residual_frames) +
      " packet_frames=352 interpolation_safe_threshold_frames=354 ddr_underflow_packets=0" +
      kv("trim_frames_total", c.trimmed_frames) + kv("trim_events_total", c.trim_events) +
      kv("emergency_rebase_total", c.emergency_rebases) + kv("source_age_p95_us", c.age.p95_us) +
      kv("source_age_max_us", c.age.max_us) + source_age_keys(c) + kv("packet_spsc_cap", config.graph_packet_cap) +
      " rtp_timestamp_step_preserved=352");
  // Waits for the mutex, unlike an evaluation: this is the closing row, and a missed lock would
  // fill its pacing figures with zeros.
  write_latcreep_record(r.window, live_values(c, read_figures(h, false)), "FINAL", epoch_unix_ns_qpc());
}
