#pragma once
// Audio source of a session and the latency profile it runs with.
#include <cstdint>

enum class SourceKind : int32_t { AudioFile = 0, WasapiLoopback = 1, TestTone = 2, Unknown = 3 };

enum class LatencyProfileId : int32_t {
  Experiment30ms = 0,
  Monitoring60ms = 1,
  MusicStreaming2000ms = 2,
  Unknown = 3,
};

// Display names used by log lines of other subsystems and the window:
// "Audio File", "WASAPI Loopback", "Test Tone", "Unknown" for anything else.
[[nodiscard]] const char* source_kind_name(SourceKind kind);
// Enumerator names printed by the state machines: "AudioFile", ... "Unknown".
[[nodiscard]] const char* source_kind_enum_name(SourceKind kind);
// "Experiment_30ms (lab-only)", "Monitoring_60ms", "MusicStreaming_2000ms", "Unknown".
[[nodiscard]] const char* latency_profile_name(LatencyProfileId profile);
