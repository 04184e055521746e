/*
 * Turns one-second health windows and stream snapshots into decisions and log text: whether a
 * second was active, whether idling has lasted long enough to park the session, how long render
 * risk persists, and what the buffer governor is fed. The functions hold no state between calls;
 * the activity record, the five-second accumulator and the risk streak belong to the caller and
 * are changed by reference. Each second must go through note_second_activity before
 * take_idle_park, which judges the idle count left there. The formatters print what they are
 * handed and decide nothing about when a line is due.
 */
#include "playback/health/health_monitor_policy.h"

#include <cstdio>
#include <sstream>

#include "core/env.h"
#include "core/text.h"

namespace {

constexpr double kActiveRms = 1e-7;

// Whole milliseconds at 44100 Hz, rounded down: 44100 frames give 1000, 352 give 7, and fewer than
// 45 give 0.
uint64_t frames_ms(uint64_t frames) { return frames * 1000 / 44100; }

std::string six_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%f", value);
  return buffer;
}

}  // namespace

// True for 0, 10, 20 and so on, so a count of zero already qualifies.
bool is_governor_snapshot_tick(uint64_t windows) { return windows % 10 == 0; }

// Starts with a space so that it can be appended to a line already built.
std::string format_governor_cache_outcome(const StreamHandleSnapshot& g) {
  return " cache_action=" + g.governor_cache_action + " cache_trim_events=" + std::to_string(g.wasapi_trim_events) +
         " cache_trimmed_frames=" + std::to_string(g.wasapi_trimmed_frames);
}

// The added one makes a count starting at zero fire at 4, 9 and 14, when five windows are
// complete, and not at 0, when there is nothing to sum.
bool is_five_second_tick(uint64_t windows) { return (windows + 1) % 5 == 0; }

// Any one sign of media is enough. Measured samples count even when they are silent, so a source
// delivering pure silence keeps the second active and holds off idle parking.
bool is_active_second(const HealthWindow& w) {
  return w.ingress_frames_delta != 0 || w.alac_packets_delta != 0 || w.rtp_packets_delta != 0 ||
         w.source_energy_samples_1s != 0 || w.source_rms_1s > kActiveRms;
}

void note_second_activity(MonitorActivity& activity, bool active) {
  if (active) {
    activity.ever_active = true;
    activity.idle_seconds = 0;
  } else if (activity.ever_active) {
    // Idle time counts only after the first active second, so a session still waiting for its
    // first media never builds up towards parking. A single active second sets the count back to
    // zero.
    ++activity.idle_seconds;
  }
}

// Gives true at most once per activity record, because parked latches and is not cleared here, not
// even by later activity. With a threshold of 300, the call that first sees idle_seconds at 300
// returns true and later calls return false. A threshold of zero disables parking.
bool take_idle_park(MonitorActivity& activity, uint64_t idle_park_seconds) {
  if (activity.parked || idle_park_seconds == 0 || !activity.ever_active ||
      activity.idle_seconds < idle_park_seconds) {
    return false;
  }
  activity.parked = true;
  return true;
}

// Expects the sums from accumulate_five_seconds. The deltas cover the whole span, while the RMS is
// that of the last second added.
const char* five_second_media_state(const HealthWindow& a, bool ever_active) {
  if (a.rtp_packets_delta != 0 || a.ingress_frames_delta != 0 || a.alac_packets_delta != 0 ||
      a.source_rms_1s > kActiveRms) {
    return "active";
  }
  return ever_active ? "idle_after_active" : "idle_prestart";
}

// Adds one second to the running sums. Only the fields handled here are carried over; the rest of
// the accumulator keeps its values. The caller must start each span with a fresh window, or the
// sums run on into the next.
void accumulate_five_seconds(HealthWindow& a, const HealthWindow& w) {
  a.rtp_packets_delta += w.rtp_packets_delta;
  a.rtp_bytes_delta += w.rtp_bytes_delta;
  a.rtp_late_events_delta += w.rtp_late_events_delta;
  a.ingress_frames_delta += w.ingress_frames_delta;
  a.alac_packets_delta += w.alac_packets_delta;
  // Levels are replaced, not summed, so they describe the latest second.
  a.source_rms_1s = w.source_rms_1s;
  a.source_peak_1s = w.source_peak_1s;
  a.source_low_energy_1s = w.source_low_energy_1s;
  // Flags are sticky: one bad second marks the whole span.
  a.pacing_glitch = a.pacing_glitch || w.pacing_glitch;
  a.counter_reset = a.counter_reset || w.counter_reset;
}

// The streak rises by one per risky second and falls by one per good second, so a lone good second
// does not wipe out a run: three risky seconds and one good one leave 2. The returned text is a
// string literal that the caller need not free.
const char* step_render_risk(uint32_t& streak, bool render_risk) {
  if (render_risk) {
    ++streak;
    // Tested after the increment, so the stronger text appears on the very second that reaches the
    // threshold.
    return streak < kRenderRiskUnhealthyStreak ? "render_risk_watch" : "render_risk_watch_no_prime_sysvad_ddr";
  }
  if (streak > 0) --streak;
  return "render_continuity_observe";
}

BufferGovernorInput make_buffer_governor_input(const HealthWindow& w, const StreamHandleSnapshot& g,
                                               SourceKind source, uint32_t fail_streak, bool graph_running_like) {
  BufferGovernorInput in;
  // Only file playback reports a source queue, and it is the same reservoir fill as hanoi_ms
  // below, so the two must not be added together.
  in.source_queue_ms = source == SourceKind::AudioFile ? frames_ms(w.hanoi_core_frames) : 0;
  in.hanoi_ms = frames_ms(w.hanoi_core_frames);
  in.ddr_ms = frames_ms(g.ddr_cache_frames);
  in.rtp_late_events = w.rtp_late_events_delta;
  // A yes-or-no flag for the second, not a count of underflows.
  in.reservoir_underflow = w.source_starved ? 1 : 0;
  in.feedback_fail_streak = fail_streak;
  // Kinds outside 0 to 2 are passed on as Unknown, so the governor never sees an unexpected value.
  const auto kind = static_cast<int32_t>(source);
  in.source = kind >= 0 && kind <= 2 ? source : SourceKind::Unknown;
  in.estimated_live_backlog_frames = g.ddr_cache_frames;
  in.packet_spsc_frames = g.pcm_queue_depth;
  in.graph_running_like = graph_running_like;
  // A single failed feedback is tolerated; the second in a row marks control as degraded.
  in.control_degraded = fail_streak >= 2;
  in.receiver_pll_enabled = g.receiver_pll_period_slew_enabled;
  in.receiver_pll_locked = g.receiver_pll_locked;
  in.receiver_pll_last_sample_age_ms = g.receiver_pll_last_sample_age_ms;
  return in;
}

// Totals come from t and every latest_ figure from the one window w, so the caller should pass the
// newest window.
std::string format_render_proof_text(const RenderHealthTotals& t, const HealthWindow& w) {
  return "windows=" + std::to_string(t.windows) + " risk_windows=" + std::to_string(t.risk_windows) +
         " max_render_risk_streak=" + std::to_string(t.max_render_risk_streak) +
         " latest_render_risk=" + bool_text(w.render_risk) + " latest_source_rms=" + six_decimals(w.source_rms_1s) +
         " latest_source_peak=" + six_decimals(w.source_peak_1s) +
         " latest_source_clip_samples=" + std::to_string(w.source_clip_samples_1s) +
         " latest_source_clip_ratio=" + six_decimals(w.source_clip_ratio_1s) +
         " latest_pcm_post_gain_clip_delta=" + std::to_string(w.pcm_post_gain_clip_delta) +
         " latest_pcm_gain_clamp_delta=" + std::to_string(w.pcm_gain_clamp_delta) +
         " latest_pcm_effective_gain_db=" + six_decimals(w.pcm_effective_gain_db) +
         " latest_pcm_last_post_gain_peak=" + six_decimals(w.pcm_last_post_gain_peak) +
         " latest_rtp_late_events_delta=" + std::to_string(w.rtp_late_events_delta) +
         " latest_rtp_max_late_us=" + std::to_string(w.rtp_max_late_us) +
         " latest_pacing_glitch=" + bool_text(w.pacing_glitch) +
         " latest_core_frames=" + std::to_string(w.hanoi_core_frames) +
         " latest_target_frames=" + std::to_string(w.hanoi_target_frames) +
         " latest_cache_ms=" + std::to_string(w.hanoi_cache_ms) +
         " latest_ddr_cache_frames=" + std::to_string(w.ddr_cache_frames) +
         " latest_ddr_target_frames=" + std::to_string(w.ddr_target_frames) +
         " latest_ddr_target_ms=" + std::to_string(w.ddr_target_ms) +
         " latest_ddr_ratio=" + six_decimals(w.ddr_ratio) +
         " latest_ddr_ratio_target=" + six_decimals(w.ddr_ratio_target) +
         " latest_ddr_error_frames=" + std::to_string(w.ddr_error_frames) +
         " latest_ddr_underflow_packets=" + std::to_string(w.ddr_underflow_packets) +
         " latest_ddr_continuity_packets=" + std::to_string(w.ddr_continuity_packets) +
         " policy=WIN015_render_continuity_plus_pcm_clip_guard_plus_pacing_glitch_probe_separate_from_M1_M10_transport";
}

std::string format_monitor_ready_line(const std::string& authority_summary) {
  return "zeVAdez WIP016_MASTER_CLOCK_GRAPH_HEALTH_READY: interval_ms=1000 always_on=true heavy_log=false "
         "single_global_master_graph=true no_second_global_master_clock_graph=true "
         "authority_layer=rtsp_state_machine_graph_epoch media_tick_slave=rtp_44100 producer_drives_rtp=false "
         "smart_hanoi=true network_state_classifier=true rfc3550_rfc4588_style=true gentle_pll_active=no_pop_opt_in "
         "brel_style_adaptive_cache_governor=bounded sysvad_ddr_real_cache_health=true "
         "purpose=glitch_pause_diagnosis_without_GB_logs " +
         authority_summary;
}

// A threshold of zero prints enabled=false, matching take_idle_park, which never parks at zero.
std::string format_idle_park_policy_line(uint64_t idle_park_seconds) {
  return std::string("duVUrav RC2A6_PATCH1_IDLE_PARK_POLICY: enabled=") + bool_text(idle_park_seconds != 0) +
         " threshold_seconds=" + std::to_string(idle_park_seconds) +
         " requires_prior_media_active=true action=clean_session_park_not_rebuild default_disabled=true "
         "env=DUVURAV_RC2A6_IDLE_PARK_SECONDS";
}

// The idle_after_active state is fixed text. It holds once take_idle_park has returned true, since
// that requires earlier activity.
std::string format_prolonged_idle_park_line(uint64_t session_id, uint64_t idle_seconds, uint64_t idle_park_seconds) {
  return "duVUrav RC2A6_PATCH1_PROLONGED_IDLE_PARK: session_id=" + std::to_string(session_id) +
         " media_state=idle_after_active idle_seconds=" + std::to_string(idle_seconds) +
         " threshold_seconds=" + std::to_string(idle_park_seconds) +
         " action=session_stop_clean_park recovery_requested=false graph_rebuild=false "
         "behavior_authority=explicit_opt_in_idle_policy";
}

// Does not test the elapsed time or the counters; the caller decides when the milestone is
// reached.
std::string format_survival_line(const StreamHandleSnapshot& s) {
  return "duVUrav_RC1 EXPERIMENT30_SURVIVAL_360S_PASS: elapsed_sec=" + std::to_string(s.elapsed_sec) +
         " rtp_reset_events=" + std::to_string(s.rtp_reset_events) +
         " seq_gap_count=" + std::to_string(s.rtp_seq_gaps) +
         " timestamp_gap_count=" + std::to_string(s.rtp_timestamp_gaps) +
         " ddr_underflow_packets=" + std::to_string(s.ddr_underflow_packets) +
         " ddr_continuity_packets=" + std::to_string(s.ddr_continuity_packets) +
         " action=continue_playback_milestone_only";
}

// Zero leaves idle parking off; 86400 seconds is one day.
uint64_t read_idle_park_seconds() { return env_u64("DUVURAV_RC2A6_IDLE_PARK_SECONDS", 0, 0, 86400); }

// Other sources have no capture statistics to read, so they get default values marked consistent,
// and the event line does not report a torn snapshot for them.
WasapiCaptureStats counter_reset_capture_stats(SourceKind source) {
  if (source == SourceKind::WasapiLoopback) return read_wasapi_capture_stats();
  WasapiCaptureStats empty;
  empty.snapshot_consistent = true;
  return empty;
}

// Prints the raw previous and current counters side by side, so a reader can see which one went
// backwards. The session id also serves as the graph generation.
std::string format_counter_reset_event_line(uint64_t event_id, uint64_t session_id, uint64_t transport_generation,
                                            SourceKind source, const HealthWindow& w, const WasapiCaptureStats& c,
                                            const StreamHandleSnapshot& s) {
  const bool wasapi = source == SourceKind::WasapiLoopback;
  std::ostringstream out;
  // std::hex stays in force on the stream, so every hex field is followed by std::dec; without it
  // the later counters would print in hex. Bits 1 and 2 of the capture flags are the WASAPI
  // discontinuity and silent marks: flags of 3 print both as true.
  out << "duVUrav RC2A6_PATCH2_COUNTER_RESET_EVENT: counter_reset_event_id=" << event_id
      << " session_id=" << session_id << " graph_generation=" << session_id
      << " transport_generation=" << transport_generation << " source_mode=" << source_kind_name(source)
      << " wasapi_forensics_applicable=" << bool_text(wasapi)
      << " source_generation=" << (wasapi ? c.source_generation : 0)
      << " endpoint_generation=" << (wasapi ? c.endpoint_generation : 0) << " reset_mask=0x" << std::hex
      << w.reset_mask << std::dec << " previous_pcm_frames=" << w.previous_pcm_frames
      << " current_pcm_frames=" << w.current_pcm_frames << " previous_alac_packets=" << w.previous_alac_packets
      << " current_alac_packets=" << w.current_alac_packets << " previous_rtp_packets=" << w.previous_rtp_packets
      << " current_rtp_packets=" << w.current_rtp_packets << " previous_rtp_bytes=" << w.previous_rtp_bytes
      << " current_rtp_bytes=" << w.current_rtp_bytes << " device_position=" << c.device_position
      << " wasapi_qpc_100ns=" << c.wasapi_qpc_100ns << " wasapi_qpc_us=" << c.wasapi_qpc_us << " capture_flags=0x"
      << std::hex << c.capture_flags << std::dec << " data_discontinuity=" << bool_text((c.capture_flags & 1) != 0)
      << " silent_buffer=" << bool_text((c.capture_flags & 2) != 0) << " buffer_frames=" << c.buffer_frames
      << " original_frames_total=" << c.original_frames_total
      << " resampled_frames_total=" << c.resampled_frames_total
      << " graph_submitted_frames_total=" << c.graph_submitted_frames_total
      << " endpoint_state=" << c.endpoint_state << " last_hresult=0x" << std::hex << c.last_hresult << std::dec
      << " discontinuity_count=" << c.discontinuity_count << " silent_buffer_count=" << c.silent_buffer_count
      << " ddr_frames=" << s.ddr_cache_frames << " ddr_target_frames=" << s.ddr_target_frames
      << " packet_queue_depth=" << s.send_queue_depth << " endpoint_id=\"" << ellipsize_middle(c.endpoint_id, 96)
      << "\" endpoint_name=\"" << ellipsize_middle(c.endpoint_name, 96)
      << "\" snapshot_consistent=" << bool_text(c.snapshot_consistent);
  return out.str();
}
