#include "playback/stop_request.h"

#include "core/log.h"
#include "core/text.h"
#include "pipeline/stream_handle.h"
#include "playback/app_state.h"

std::atomic<uint64_t> g_active_session_id{0};

const char* stop_source_name(StopSource source) {
  switch (source) {
    case StopSource::None: return "None";
    case StopSource::UserButton: return "UserButton";
    case StopSource::GtkMainExit: return "GtkMainExit";
    case StopSource::PlaybackRestart: return "PlaybackRestart";
    case StopSource::PlaybackWorkerFault: return "PlaybackWorkerFault";
    case StopSource::StrictPathAbort: return "StrictPathAbort";
    case StopSource::SetupRecordAbort: return "SetupRecordAbort";
    case StopSource::AudioWorkerException: return "AudioWorkerException";
    case StopSource::Internal: return "Internal";
  }
  return "Unknown";
}

void request_stop(StopSource source, const char* detail) {
  const uint64_t session_id = g_active_session_id.load();
  const std::string detail_text = detail == nullptr ? "" : detail;
  const std::string thread_text = pid_tid_text();
  // The flag goes up, the waits are cut and the stop's line is written
  // with the record held: a thread that sees the flag and reads why (the
  // worker's end line, the session's end) waits here, so it reads this
  // request's source, not none, and what it logs next follows the stop's
  // line. The line comes last: a slow log does not hold up the cut.
  std::lock_guard<std::mutex> lock(g_stop_source_record.mutex);
  const bool previous_stop = g_state.stop.exchange(true);
  (void)latch_live_stop_request(g_state.playback_control);
  StopSourceRecord& record = g_stop_source_record;
  const bool first = !record.stop_requested;
  if (first) {
    record.stop_requested = true;
    ++record.stop_sequence;
    record.stop_session_id = session_id;
    record.source = source;
    record.stop_source = stop_source_name(source);
    record.stop_detail = detail_text;
    record.stop_thread = thread_text;
  }
  // Every stop ends the session as a user's stop, which plays out nothing:
  // the stream's audio goes silent now rather than when the session ends.
  discard_active_stream_audio();
  // A connect, pairing or SETUP/RECORD step in progress ends now, not at its time-out.
  g_state.control_session.waits.raise();
  log_line(std::string("zeVAdez STOP_SOURCE: source=") + stop_source_name(source) +
           " recorded_source=" + record.stop_source + " first=" + bool_text(first) +
           " previous_stop=" + bool_text(previous_stop) + " sequence=" + std::to_string(record.stop_sequence) +
           " session_id=" + std::to_string(session_id) + " busy=" + bool_text(g_state.playback_active.load()) +
           " detail=" + (detail_text.empty() ? "none" : detail_text) + " " + thread_text);
}

void reset_stop_source(uint64_t session_id) {
  {
    std::lock_guard<std::mutex> lock(g_stop_source_record.mutex);
    StopSourceRecord& record = g_stop_source_record;
    record.stop_requested = false;
    record.stop_session_id = session_id;
    record.source = StopSource::None;
    record.stop_source = "None";
    record.stop_detail.clear();
    record.stop_thread = pid_tid_text();
  }
  g_state.control_session.waits.lower();
  g_active_session_id.store(session_id);
  log_line("zeVAdez STOP_SOURCE_RESET: session_id=" + std::to_string(session_id) +
           " stop_flag=false first_stop_source=None");
}

std::string format_stop_snapshot() {
  std::lock_guard<std::mutex> lock(g_stop_source_record.mutex);
  const StopSourceRecord& r = g_stop_source_record;
  return std::string("stop_requested=") + bool_text(r.stop_requested) +
         " stop_sequence=" + std::to_string(r.stop_sequence) + " stop_session_id=" + std::to_string(r.stop_session_id) +
         " stop_source=" + r.stop_source + " stop_detail=" + (r.stop_detail.empty() ? "none" : r.stop_detail) +
         " stop_thread=" + r.stop_thread;
}

bool is_fault_stop(StopSource source) {
  switch (source) {
    case StopSource::PlaybackWorkerFault:
    case StopSource::StrictPathAbort:
    case StopSource::SetupRecordAbort:
    case StopSource::AudioWorkerException: return true;
    default: return false;
  }
}

StopSource recorded_stop_source() {
  std::lock_guard<std::mutex> lock(g_stop_source_record.mutex);
  return g_stop_source_record.source;
}

std::string stop_source_text() {
  std::lock_guard<std::mutex> lock(g_stop_source_record.mutex);
  return g_stop_source_record.stop_source.empty() ? "None" : g_stop_source_record.stop_source;
}

std::string stop_detail_text() {
  std::lock_guard<std::mutex> lock(g_stop_source_record.mutex);
  return g_stop_source_record.stop_detail.empty() ? "none" : g_stop_source_record.stop_detail;
}
