/*
 * Gathers per-second latency samples into a window and turns that window into one CSV row.
 * start_latcreep_window sets the time bounds and counter baselines, note_latcreep_window folds in
 * a sample, classifies it and asks for a row when one is due, and write_latcreep_record appends
 * the row and begins the next window. Event counts are running totals owned elsewhere; the window
 * stores their values at its start and reports differences. The window itself has no lock, while
 * each output file is guarded by its own mutex.
 */
#include "pipeline/latency_creep.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/build_info.h"
#include "core/clock.h"
#include "core/env.h"
#include "core/text.h"

// One mutex per file, so a slow log write does not hold up a CSV row.
std::mutex g_latcreep_log_mutex;
std::mutex g_latcreep_csv_mutex;

namespace {
// csv_row builds its cells by position, so a column added, removed or moved here needs the same
// change there.
constexpr const char* kCsvHeader =
    "epoch_unix_ns_qpc_calibrated,event,build,window_start_ns,window_end_ns,elapsed_sec,samples,"
    "source_age_p50_us_avg,source_age_p95_us_min,source_age_p95_us_avg,source_age_p95_us_max,source_age_max_us_max,"
    "estimated_live_backlog_ms_min,estimated_live_backlog_ms_avg,estimated_live_backlog_ms_max,trim_events_total,"
    "trim_frames_total,trim_events_delta,trim_frames_delta,emergency_rebase_total,rtp_late_events_total,"
    "rtp_late_events_delta,rtp_reset_events_total,rtp_reset_events_delta,rtp_max_late_us_max,ddr_underflow_packets,"
    "ddr_overwritten_frames,packet_spsc_depth_max,homepod_queue_depth_max,h11o_source_age_signal_valid_all,"
    "source_age_signal_invalid_seen,rtp_timestamp_step_preserved,decision_basis,last_trim_action,notes";

// Appends one line and a line feed; the file is opened, written and closed for
// each line and every failure is swallowed.
void append_line_to(const char* path, std::mutex& mutex, const std::string& line) {
  // Held from open to close, so that a line and its line feed cannot be split by another thread's
  // line.
  std::lock_guard<std::mutex> lock(mutex);
  std::FILE* file = std::fopen(path, "ab");
  if (file == nullptr) return;
  std::fputs(line.c_str(), file);
  std::fputc('\n', file);
  std::fclose(file);
}

uint64_t setting(const char* name, int fallback) { return static_cast<uint64_t>(env_int(name, fallback)); }

// Keeps a counter that has fallen below its baseline from wrapping: 3 against a base of 5 gives 0,
// not a number near 2^64.
uint64_t minus_floor0(uint64_t value, uint64_t base) { return value > base ? value - base : 0; }

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// A CSV cell of free text: commas and line breaks would shift the columns.
std::string csv_text(const std::string& text) {
  // Each replacement is one character for one, so "a,b" followed by a line feed becomes "a;b" and
  // a space. Quotes pass through unchanged.
  std::string out = text;
  std::replace(out.begin(), out.end(), ',', ';');
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

// Clears the statistics and takes new baselines from the live totals, so the next deltas count
// from this moment. The time bounds and settings are left alone; callers set those themselves.
void reset_window(LatencyCreepWindow& w, const LatencyCreepLive& live) {
  w.samples = 0;
  w.sum_source_age_p50_us = w.sum_source_age_p95_us = w.sum_backlog_ms = 0.0;
  // The largest value stands for "no sample yet": the first std::min replaces it, and csv_row
  // prints 0 if it is still there.
  w.source_age_p95_us_min = std::numeric_limits<uint64_t>::max();
  w.source_age_p95_us_max = w.source_age_max_us_max = 0;
  w.backlog_ms_min = std::numeric_limits<double>::max();
  w.backlog_ms_max = 0.0;
  w.rtp_max_late_us_max = w.packet_spsc_depth_max = w.homepod_queue_depth_max = 0;
  w.source_age_signal_invalid_seen = false;
  w.trim_events_at_window_start = live.trim_events_total;
  w.trim_frames_at_window_start = live.trim_frames_total;
  w.rtp_late_events_at_window_start = live.rtp_late_events_total;
  w.rtp_reset_events_at_window_start = live.rtp_reset_events_total;
  w.notes = "ok";
}

// "anomaly" and one suffix per condition that holds; empty for a normal second.
std::string anomaly_reason(const LatencyCreepWindow& w, const LatencyCreepLive& live) {
  const LatencyCreepSettings& s = w.settings;
  // Compared with the window's start, not with the previous second, so one trim marks each later
  // second of the same window as well. The reset and late-burst tests below work the same way.
  const bool trimmed =
      live.trim_events_total > w.trim_events_at_window_start || live.trim_frames_total > w.trim_frames_at_window_start;
  // Late sends add up over the window: with a burst limit of 25, seconds with 10, 10 and 5 late
  // sends raise the flag in the third.
  const uint64_t late_burst = minus_floor0(live.rtp_late_events_total, w.rtp_late_events_at_window_start);
  std::string reason;
  if (!live.source_age_signal_valid) reason += "_source_age_signal_invalid";
  if (live.source_age_p95_us >= s.p95_warn_us) reason += "_p95_ge_warn";
  // Independent of the warn test, so with the default limits a p95 of 260000 us yields
  // "anomaly_p95_ge_warn_p95_ge_hard".
  if (live.source_age_p95_us >= s.p95_hard_us) reason += "_p95_ge_hard";
  if (live.source_age_max_us >= s.max_hard_us) reason += "_max_ge_hard";
  if (trimmed) reason += "_trim_changed";
  if (live.rtp_reset_events_total > w.rtp_reset_events_at_window_start) reason += "_rtp_reset";
  if (late_burst >= s.rtp_late_burst) reason += "_rtp_late_burst";
  if (live.rtp_max_late_us >= s.rtp_max_late_warn_us) reason += "_rtp_max_late_warn";
  return reason.empty() ? reason : "anomaly" + reason;
}

// Builds the cells in the order of kCsvHeader. Every cell but the last brings its own trailing
// comma, and free text goes through csv_text, so the row keeps 35 columns.
std::string csv_row(const LatencyCreepWindow& w, const LatencyCreepLive& live, const std::string& event,
                    int64_t now_ns) {
  // A FINAL row may cover no samples; dividing by 1 then gives averages of 0.00 instead of NaN.
  const double n = static_cast<double>(std::max<uint64_t>(1, w.samples));
  const bool p95_min_set = w.source_age_p95_us_min != std::numeric_limits<uint64_t>::max();
  const bool backlog_min_set = w.backlog_ms_min != std::numeric_limits<double>::max();
  // Whole seconds since the session began, not since the window did: 1999999999 ns gives 1. A time
  // at or before the start gives 0, which avoids casting a negative difference to unsigned.
  const uint64_t elapsed =
      now_ns > w.session_start_ns ? static_cast<uint64_t>(now_ns - w.session_start_ns) / 1000000000ULL : 0;
  const std::string now = std::to_string(now_ns);
  std::string row = now + "," + csv_text(event) + "," + fix_id_text() + "," + std::to_string(w.window_start_ns) + "," +
                    now + "," + std::to_string(elapsed) + "," + std::to_string(w.samples) + ",";
  row += fixed(w.sum_source_age_p50_us / n, 2) + "," + std::to_string(p95_min_set ? w.source_age_p95_us_min : 0) + "," +
         fixed(w.sum_source_age_p95_us / n, 2) + "," + std::to_string(w.source_age_p95_us_max) + "," +
         std::to_string(w.source_age_max_us_max) + ",";
  row += fixed(backlog_min_set ? w.backlog_ms_min : 0.0, 3) + "," + fixed(w.sum_backlog_ms / n, 3) + "," +
         fixed(w.backlog_ms_max, 3) + ",";
  row += std::to_string(live.trim_events_total) + "," + std::to_string(live.trim_frames_total) + "," +
         std::to_string(minus_floor0(live.trim_events_total, w.trim_events_at_window_start)) + "," +
         std::to_string(minus_floor0(live.trim_frames_total, w.trim_frames_at_window_start)) + "," +
         std::to_string(live.emergency_rebase_total) + ",";
  // The lateness maximum also takes in the live value, because a FINAL row can be written after
  // the last sample was folded in.
  row += std::to_string(live.rtp_late_events_total) + "," +
         std::to_string(minus_floor0(live.rtp_late_events_total, w.rtp_late_events_at_window_start)) + "," +
         std::to_string(live.rtp_reset_events_total) + "," +
         std::to_string(minus_floor0(live.rtp_reset_events_total, w.rtp_reset_events_at_window_start)) + "," +
         std::to_string(std::max(w.rtp_max_late_us_max, live.rtp_max_late_us)) + ",";
  row += std::to_string(live.ddr_underflow_packets) + "," + std::to_string(live.ddr_overwritten_frames) + "," +
         std::to_string(w.packet_spsc_depth_max) + "," + std::to_string(w.homepod_queue_depth_max) + ",";
  // The two signal columns are complements of one flag, and the two cells after them are fixed
  // text, the same in every row.
  row += std::string(bool_text(!w.source_age_signal_invalid_seen)) + "," + bool_text(w.source_age_signal_invalid_seen) +
         ",true,native_wasapi_qpc_true_source_age," + csv_text(live.last_trim_action) + "," + csv_text(w.notes);
  return row;
}
}  // namespace

LatencyCreepSettings read_latcreep_settings() {
  LatencyCreepSettings s;
  s.full_log = env_int("DUVURAV_LATCREEP_FULL_LOG", 0) > 0;
  // Only the two periods have a floor, so a summary period of 2 becomes 5. The limits below are
  // used as read, and a p95 limit of 0 would flag every second.
  s.summary_sec = std::max<uint64_t>(5, setting("DUVURAV_LATCREEP_SUMMARY_SEC", 60));
  s.detail_sec = std::max<uint64_t>(5, setting("DUVURAV_LATCREEP_DETAIL_SEC", 30));
  s.startup_detail_sec = setting("DUVURAV_LATCREEP_STARTUP_DETAIL_SEC", 60);
  s.p95_warn_us = setting("DUVURAV_LATCREEP_P95_WARN_US", 130000);
  s.p95_hard_us = setting("DUVURAV_LATCREEP_P95_HARD_US", 250000);
  s.max_hard_us = setting("DUVURAV_LATCREEP_MAX_HARD_US", 500000);
  s.rtp_late_burst = setting("DUVURAV_LATCREEP_RTP_LATE_BURST", 25);
  s.rtp_max_late_warn_us = setting("DUVURAV_LATCREEP_RTP_MAX_LATE_WARN_US", 10000);
  return s;
}

void append_latcreep_log_line(const std::string& line) { append_line_to(kLatCreepLogName, g_latcreep_log_mutex, line); }
void append_latcreep_csv_line(const std::string& line) { append_line_to(kLatCreepCsvName, g_latcreep_csv_mutex, line); }

void ensure_latcreep_schema_logged() {
  static std::once_flag once;
  // call_once makes simultaneous callers wait until the first has finished, so a thread that calls
  // this before its own appends finds the schema attempt already done.
  std::call_once(once, [] {
    append_latcreep_log_line(
        "epoch_unix_ns_qpc_calibrated=" + std::to_string(epoch_unix_ns_qpc()) +
        " event=WIP016H11L_LATCREEP_SCHEMA version=1 format=key_value_one_line_per_second "
        "timestamp_policy=single_epoch_unix_ns_qpc_calibrated mechanisms=18 m01=local_buffer_ladder "
        "m02=source_policy_fsm m03=policy_lifecycle_fsm m04=wasapi_capture_buffer m05=graph_staged_source_bridge "
        "m06=hanoi_private_translator_reservoir m07=ddr_prime_cache m08=ddr_pll_asrc_ratio m09=rtp_packet_clock_pacing "
        "m10=post_encrypt_packet_spsc_cap m11=wasapi_trim_rebase_actuator m12=soft_reanchor_flush_recovery "
        "m13=runtime_buffer_governor_fsm m14=receiver_feedback_pll m15=gentle_pll_sample_surgery "
        "m16=brel_cache_raise_governor m17=render_cache_escalation m18=frame_forensic_ledger");
  });
}

void ensure_latcreep_csv_header() {
  static std::once_flag once;
  // The called function locks the CSV mutex itself, so this must not be called while that mutex is
  // held.
  std::call_once(once, write_latcreep_csv_header);
}

void write_latcreep_csv_header() {
  // Covers both the check and the write; otherwise a row could land between them and end up above
  // the header.
  std::lock_guard<std::mutex> lock(g_latcreep_csv_mutex);
  std::FILE* existing = std::fopen(kLatCreepCsvName, "rb");
  bool needs_header = existing == nullptr;
  if (existing != nullptr) {
    needs_header = std::fgetc(existing) == EOF;  // empty, or it cannot be read
    std::fclose(existing);
  }
  if (!needs_header) return;
  // Append mode keeps whatever is in a file that exists but could not be read.
  std::FILE* file = std::fopen(kLatCreepCsvName, "ab");
  if (file == nullptr) return;
  std::fputs(kCsvHeader, file);
  std::fputc('\n', file);
  std::fclose(file);
}

void start_latcreep_window(LatencyCreepWindow& window, const LatencyCreepSettings& settings, int64_t now_ns,
                           const LatencyCreepLive& live) {
  window.settings = settings;
  // Must come before the deadline below, which adds it: 60 s becomes 60000000000 ns.
  window.summary_period_ns = static_cast<int64_t>(settings.summary_sec) * 1000000000LL;
  window.session_start_ns = now_ns;
  window.window_start_ns = now_ns;
  window.next_summary_ns = now_ns + window.summary_period_ns;
  // Takes the baselines from the current totals, so events counted before this run do not show up
  // as deltas in its first row.
  reset_window(window, live);
  ensure_latcreep_csv_header();
}

bool note_latcreep_window(LatencyCreepWindow& window, const LatencyCreepLive& live, int64_t now_ns, double backlog_ms,
                          uint64_t packet_queue_depth, uint64_t homepod_queue_depth) {
  LatencyCreepWindow& w = window;
  ++w.samples;
  w.sum_source_age_p50_us += live.source_age_p50_us;
  w.sum_source_age_p95_us += static_cast<double>(live.source_age_p95_us);
  w.sum_backlog_ms += backlog_ms;
  w.source_age_p95_us_min = std::min(w.source_age_p95_us_min, live.source_age_p95_us);
  w.source_age_p95_us_max = std::max(w.source_age_p95_us_max, live.source_age_p95_us);
  w.source_age_max_us_max = std::max(w.source_age_max_us_max, live.source_age_max_us);
  w.backlog_ms_min = std::min(w.backlog_ms_min, backlog_ms);
  w.backlog_ms_max = std::max(w.backlog_ms_max, backlog_ms);
  w.rtp_max_late_us_max = std::max(w.rtp_max_late_us_max, live.rtp_max_late_us);
  w.packet_spsc_depth_max = std::max(w.packet_spsc_depth_max, packet_queue_depth);
  w.homepod_queue_depth_max = std::max(w.homepod_queue_depth_max, homepod_queue_depth);
  if (!live.source_age_signal_valid) w.source_age_signal_invalid_seen = true;
  // Classified after the sample is folded in and before a due row is written, so that row carries
  // this second's values and reason.
  const std::string reason = anomaly_reason(w, live);
  // A normal second leaves the notes as they are, so the row reports the window's latest anomaly
  // even if quiet seconds followed it.
  if (!reason.empty()) w.notes = reason;
  if (now_ns >= w.next_summary_ns) write_latcreep_record(w, live, "SUMMARY", now_ns);
  // Answers from the local reason, because writing a row has by now reset the notes to "ok".
  return !reason.empty();
}

void write_latcreep_record(LatencyCreepWindow& window, const LatencyCreepLive& live, const std::string& event,
                           int64_t now_ns) {
  // Returns before touching the bounds, so an empty window keeps its start and its deadline.
  if (window.samples == 0 && event != "FINAL") return;
  ensure_latcreep_csv_header();
  append_latcreep_csv_line(csv_row(window, live, event, now_ns));
  // The next window starts where this row ended, and its deadline counts from now, not from the
  // old deadline: a row due at 60 s but written at 61 s puts the next at 121 s.
  window.window_start_ns = now_ns;
  window.next_summary_ns = now_ns + window.summary_period_ns;
  // Has to follow csv_row, which still needs the old statistics and baselines.
  reset_window(window, live);
}
