#pragma once
// What an audio file's headers declare before anything is decoded: its
// channel count and its length at the output rate. A RIFF/WAVE or RF64 file is read
// from its own chunk headers alone (bounded, see read_wav_format_header), an
// MP4's length from its movie header, anything else through the in-process
// probe of its container. Only a regular file is read (see
// validate_audio_file_path). `cancel` (may be null) ends a walk or a probe
// that is still reading. Stateless; any thread.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

struct DeclaredFrames {
  // Its headers were read as audio: a RIFF/WAVE, RF64 or MP4 file, or one the
  // container probe opened.
  bool audio = false;
  // At 44100 Hz, at most UINT64_MAX; nothing when the headers do not say, or
  // say 0 (a fragmented MP4's movie header, a WAV written to a pipe).
  std::optional<uint64_t> frames;
};

[[nodiscard]] DeclaredFrames declared_output_frames(const std::string& path, const std::atomic<bool>* cancel = nullptr);
// 0 when the headers do not say.
[[nodiscard]] uint32_t declared_channels(const std::string& path, const std::atomic<bool>* cancel = nullptr);
