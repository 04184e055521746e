#pragma once
// "Save JSON Telemetry": one small JSON file describing the program's state
// for a problem report. Taken on the GTK thread when the user asks for it.
#include <cstdint>
#include <string>
#include <string_view>

struct TelemetrySnapshot {
  uint64_t unix_ms = 0;
  std::string build_id;
  std::string source_mode;
  std::string buffer_profile;
  std::string airplay_audio_mode;
  std::string audio_path;
  std::string receiver_summary;
  std::string runtime_summary;
  std::string logs;
};

inline constexpr const char* kTelemetryJsonName = "duVUrav_RC2final_telemetry.json";

// The body of a JSON string: quote, backslash and every control byte escaped,
// carriage returns dropped, invalid UTF-8 replaced by U+FFFD, so that the file
// is valid JSON whatever the log lines hold.
[[nodiscard]] std::string json_escape(std::string_view text);
[[nodiscard]] TelemetrySnapshot capture_telemetry_snapshot();
[[nodiscard]] std::string format_telemetry_json(const TelemetrySnapshot& snapshot);
// Writes the file and logs "Saved JSON telemetry: <path>" only when every
// write and the close succeeded; otherwise logs the failure. True on success.
bool save_json_telemetry(const std::string& path);
void on_save_json_telemetry();
