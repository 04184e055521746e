/*
 * Saves a snapshot of the program's state as one JSON object. The button's handler calls
 * save_json_telemetry, which captures a TelemetrySnapshot, formats it and writes the finished text
 * in one go. The capture copies settings under the settings mutex, releases it and only then tries
 * the session mutex, so it never holds both. Formatting works on the copies and needs no lock.
 */
#include "ui/telemetry_export.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "alac/lane_mode.h"
#include "core/build_info.h"
#include "core/clock.h"
#include "core/log.h"
#include "fsm/source_kind.h"
#include "net/receiver_records.h"
#include "playback/app_state.h"
#include "session/control_session_report.h"
#include "ui/display_text.h"

namespace {

// A control request can hold the session's lock for a whole RTSP I/O timeout;
// the window must not freeze that long for a snapshot, so a busy session is
// reported as such instead of waited for.
constexpr const char* kControlSessionBusy = "control_session_busy=true summary_skipped_to_keep_window_responsive=true";

// Escapes the value but not the key, so keys must be plain literals. The last entry gets no comma,
// because JSON allows none before the closing brace.
void append_key(std::string& out, const char* key, const std::string& value, bool last) {
  out += "  \"";
  out += key;
  out += "\": \"";
  out += json_escape(value);
  out += last ? "\"\n" : "\",\n";
}

}  // namespace

std::string json_escape(std::string_view text) {
  // Done before the loop, which works byte by byte and passes multi-byte characters through
  // unchanged.
  const std::string valid = make_display_text(text);
  std::string out;
  out.reserve(valid.size() + 16);
  for (const char c : valid) {
    // As a signed char, a UTF-8 byte such as 0xC3 would be negative and pass for a control byte
    // below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\r':
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out;
}

TelemetrySnapshot capture_telemetry_snapshot() {
  TelemetrySnapshot snapshot;
  snapshot.build_id = fix_id_text();
  {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    snapshot.unix_ms = static_cast<uint64_t>(unix_time_ms());
    snapshot.source_mode = source_kind_name(g_state.source_kind);
    snapshot.buffer_profile = latency_profile_name(g_state.latency_profile);
    snapshot.airplay_audio_mode = airplay_stream_type_name(static_cast<uint32_t>(g_state.stream_type.load()));
    snapshot.audio_path = g_state.audio_file_path;
    snapshot.logs = join_log_lines(g_state.compacted_log);
    // Only the first receiver in the list is described; with an empty list the summary stays an
    // empty string.
    if (!g_state.discovered_receivers.empty()) {
      snapshot.receiver_summary = format_receiver_record(g_state.discovered_receivers.front());
    }
  }
  std::unique_lock<std::mutex> session_lock(g_state.control_session_mutex, std::try_to_lock);
  // The session is read only if the lock was obtained at once; otherwise the fixed busy text takes
  // its place.
  snapshot.runtime_summary =
      session_lock.owns_lock() ? format_control_session_summary(g_state.control_session) : kControlSessionBusy;
  return snapshot;
}

std::string format_telemetry_json(const TelemetrySnapshot& snapshot) {
  std::string out = "{\n";
  // Written without quotes, as a JSON number; the other values are strings.
  out += "  \"unix_ms\": " + std::to_string(snapshot.unix_ms) + ",\n";
  append_key(out, "build_id", snapshot.build_id, false);
  append_key(out, "fix_id", fix_id_text(), false);
  append_key(out, "build_banner", std::string(build_banner()), false);
  append_key(out, "source_mode", snapshot.source_mode, false);
  append_key(out, "buffer_profile", snapshot.buffer_profile, false);
  append_key(out, "airplay_audio_mode", snapshot.airplay_audio_mode, false);
  append_key(out, "audio_path", snapshot.audio_path, false);
  append_key(out, "receiver_summary", snapshot.receiver_summary, false);
  append_key(out, "runtime_summary", snapshot.runtime_summary, false);
  append_key(out, "logs", snapshot.logs, true);
  out += "}\n";
  return out;
}

bool save_json_telemetry(const std::string& path) {
  // The text is complete before fopen, since "wb" empties an existing file at once.
  const std::string text = format_telemetry_json(capture_telemetry_snapshot());
  bool failed = false;
  int error = 0;
  // Cleared so that a failure which sets no errno is logged as "short write" and not with a stale
  // code.
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    failed = true;
    error = errno;
  } else {
    // fwrite may only fill the stdio buffer; fflush brings a full disk to light here.
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0) {
      failed = true;
      error = errno;
    }
    // Closes the file after a failed write too, but keeps the first error's code.
    if (std::fclose(file) != 0 && !failed) {
      failed = true;
      error = errno;
    }
  }
  if (failed) {
    log_line("zeVAdez JSON_TELEMETRY_SAVE_FAILED: path=\"" + path + "\" errno=" + std::to_string(error) +
             " error=\"" + (error != 0 ? std::strerror(error) : "short write") + "\"");
    return false;
  }
  log_line("Saved JSON telemetry: " + path);
  return true;
}

void on_save_json_telemetry() { static_cast<void>(save_json_telemetry(kTelemetryJsonName)); }
