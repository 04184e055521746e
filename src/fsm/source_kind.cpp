/*
 * Turns source kinds and latency profiles into constant text by switches whose default also takes
 * the Unknown enumerator and values outside the enum, so the result is never null and stays valid
 * for the whole run.
 */
#include "fsm/source_kind.h"

const char* source_kind_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::AudioFile: return "Audio File";
    case SourceKind::WasapiLoopback: return "WASAPI Loopback";
    case SourceKind::TestTone: return "Test Tone";
    default: return "Unknown";
  }
}

const char* source_kind_enum_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::AudioFile: return "AudioFile";
    case SourceKind::WasapiLoopback: return "WasapiLoopback";
    case SourceKind::TestTone: return "TestTone";
    default: return "Unknown";
  }
}

const char* latency_profile_name(LatencyProfileId profile) {
  switch (profile) {
    // The suffix is part of the name, so it shows up in each line that prints this profile.
    case LatencyProfileId::Experiment30ms: return "Experiment_30ms (lab-only)";
    case LatencyProfileId::Monitoring60ms: return "Monitoring_60ms";
    case LatencyProfileId::MusicStreaming2000ms: return "MusicStreaming_2000ms";
    default: return "Unknown";
  }
}
