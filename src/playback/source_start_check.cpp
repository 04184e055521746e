/*
 * Looks for a reason why the chosen source could not deliver audio and returns it as a sentence to
 * show; nullopt means none was found. A file is examined on disk and opened once, loopback asks
 * the sound server for its outputs, and other kinds pass without a probe.
 */
#include "playback/source_start_check.h"

#include <fstream>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/audio_capture.h"

namespace {

// Can this file be played: an existing regular file that this process may open.
std::optional<std::string> audio_file_problem(const std::string& path) {
  if (path.empty()) return "no audio file is chosen (choose one with Browse Audio)";
  const std::string quoted = "\"" + path + "\"";
  std::error_code error;
  // This overload reports failure through `error` instead of throwing, so a failed query also ends
  // as a returned text. It follows symbolic links: a link to a regular file passes.
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) return "could not open the file " + quoted + ": it does not exist";
  if (!std::filesystem::is_regular_file(status)) return "could not open the file " + quoted + ": it is not a file";
  // Only a real open shows whether this process may read the file; the temporary stream closes it
  // again at once.
  if (!std::ifstream(path, std::ios::binary).is_open()) {
    return "could not open the file " + quoted + ": it cannot be read";
  }
  return std::nullopt;
}

std::optional<std::string> loopback_problem() {
  uint32_t status = kAudioOk;
  AudioServerPtr server = open_audio_server({}, status);
  if (!server) return "no sound server is running, so there is no output to capture (start PulseAudio or PipeWire)";
  std::vector<AudioSinkInfo> sinks;
  std::string default_sink;
  if (list_audio_sinks(*server, sinks, default_sink) != kAudioOk || sinks.empty()) {
    return "the sound server has no output to capture";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> source_start_problem(SourceKind source, const std::string& audio_file_path) {
  if (source == SourceKind::AudioFile) return audio_file_problem(audio_file_path);
  if (source == SourceKind::WasapiLoopback) return loopback_problem();
  return std::nullopt;
}
