#pragma once
// Latency-creep records of a live session: once a second the audio worker
// hands its measurements to a per-run window that keeps statistics, classifies
// the second as normal or anomalous and writes summary rows. Two files in the
// current directory: "qoLatCreep.log" (key=value lines) and
// "qoLatCreep_summary.csv" (35 columns). All records share one time base,
// epoch_unix_ns_qpc. The window belongs to the audio worker's thread; the two
// appenders may be called from any thread and swallow every failure.
#include <cstdint>
#include <limits>
#include <string>

inline constexpr const char* kLatCreepLogName = "qoLatCreep.log";
inline constexpr const char* kLatCreepCsvName = "qoLatCreep_summary.csv";

struct LatencyCreepSettings {
  bool full_log = false;                  // DUVURAV_LATCREEP_FULL_LOG
  uint64_t summary_sec = 60;              // DUVURAV_LATCREEP_SUMMARY_SEC, at least 5
  uint64_t detail_sec = 30;               // DUVURAV_LATCREEP_DETAIL_SEC, at least 5
  uint64_t startup_detail_sec = 60;       // DUVURAV_LATCREEP_STARTUP_DETAIL_SEC
  uint64_t p95_warn_us = 130000;          // DUVURAV_LATCREEP_P95_WARN_US
  uint64_t p95_hard_us = 250000;          // DUVURAV_LATCREEP_P95_HARD_US
  uint64_t max_hard_us = 500000;          // DUVURAV_LATCREEP_MAX_HARD_US
  uint64_t rtp_late_burst = 25;           // DUVURAV_LATCREEP_RTP_LATE_BURST
  uint64_t rtp_max_late_warn_us = 10000;  // DUVURAV_LATCREEP_RTP_MAX_LATE_WARN_US
};
[[nodiscard]] LatencyCreepSettings read_latcreep_settings();

// The live values that the audio worker and its stream handle hold at the
// moment of a call.
struct LatencyCreepLive {
  double source_age_p50_us = 0.0;
  uint64_t source_age_p95_us = 0;
  uint64_t source_age_max_us = 0;
  bool source_age_signal_valid = true;
  uint64_t trim_events_total = 0;
  uint64_t trim_frames_total = 0;
  uint64_t emergency_rebase_total = 0;
  uint64_t ddr_underflow_packets = 0;
  uint64_t ddr_overwritten_frames = 0;
  std::string last_trim_action;
  uint64_t rtp_late_events_total = 0;   // stream handle: late RTP sends
  uint64_t rtp_reset_events_total = 0;  // stream handle: pacing resets
  uint64_t rtp_max_late_us = 0;         // stream handle: current largest lateness
};

struct LatencyCreepWindow {
  int64_t session_start_ns = 0;
  int64_t window_start_ns = 0;
  int64_t next_summary_ns = 0;
  int64_t summary_period_ns = 0;
  uint64_t samples = 0;
  double sum_source_age_p50_us = 0.0;
  double sum_source_age_p95_us = 0.0;
  double sum_backlog_ms = 0.0;
  uint64_t source_age_p95_us_min = std::numeric_limits<uint64_t>::max();
  uint64_t source_age_p95_us_max = 0;
  uint64_t source_age_max_us_max = 0;
  double backlog_ms_min = std::numeric_limits<double>::max();
  double backlog_ms_max = 0.0;
  uint64_t rtp_max_late_us_max = 0;
  uint64_t packet_spsc_depth_max = 0;
  uint64_t homepod_queue_depth_max = 0;
  bool source_age_signal_invalid_seen = false;
  uint64_t trim_events_at_window_start = 0;
  uint64_t trim_frames_at_window_start = 0;
  uint64_t rtp_late_events_at_window_start = 0;
  uint64_t rtp_reset_events_at_window_start = 0;
  std::string notes = "ok";
  LatencyCreepSettings settings;
};

void append_latcreep_log_line(const std::string& line);
void append_latcreep_csv_line(const std::string& line);
// Once per process: the schema line, before any other line of the log.
void ensure_latcreep_schema_logged();
// Once per process: write_latcreep_csv_header.
void ensure_latcreep_csv_header();
// Appends the header when the CSV is missing, empty or cannot be examined.
void write_latcreep_csv_header();

// Start of an audio worker run at time base `now_ns`.
void start_latcreep_window(LatencyCreepWindow& window, const LatencyCreepSettings& settings, int64_t now_ns,
                           const LatencyCreepLive& live);
// One second's values; writes a SUMMARY row when the window is due. True when
// the second is anomalous (its reason is then the window's notes).
bool note_latcreep_window(LatencyCreepWindow& window, const LatencyCreepLive& live, int64_t now_ns, double backlog_ms,
                          uint64_t packet_queue_depth, uint64_t homepod_queue_depth);
// "SUMMARY" (skipped for an empty window) or "FINAL" (always written).
void write_latcreep_record(LatencyCreepWindow& window, const LatencyCreepLive& live, const std::string& event,
                           int64_t now_ns);
