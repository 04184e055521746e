/*
 * Tries what the chosen source depends on and returns the first problem as text: a file path is
 * validated, while for loopback the sound server is opened and its sinks are listed.
 */
#include "playback/worker/source_start_check.h"

#include <vector>

#include "platform/audio_capture.h"
#include "sources/audio_file_check.h"

namespace {

std::optional<std::string> audio_file_problem(const std::string& path) {
  if (path.empty()) return "no audio file is chosen (choose one with Browse Audio)";
  std::string reason;
  if (validate_audio_file_path(path, reason)) return std::nullopt;
  return "could not open the file \"" + path + "\": " + reason;
}

std::optional<std::string> loopback_problem() {
  uint32_t status = kAudioOk;
  AudioServerPtr server = open_audio_server({}, status);
  if (!server) return "no sound server is running, so there is no output to capture (start PulseAudio or PipeWire)";
  std::vector<AudioSinkInfo> sinks;
  std::string default_sink;
  // A failed listing and an empty one get the same answer, as neither yields an output to capture.
  if (list_audio_sinks(*server, sinks, default_sink) != kAudioOk || sinks.empty()) {
    return "the sound server has no output to capture";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> source_start_problem(SourceKind source, const std::string& audio_file_path) {
  if (source == SourceKind::AudioFile) return audio_file_problem(audio_file_path);
  if (source == SourceKind::WasapiLoopback) return loopback_problem();
  // The other source kinds are not checked here and count as able to start.
  return std::nullopt;
}
