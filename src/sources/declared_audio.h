#pragma once
// What an audio file's headers declare before anything is decoded: its
// channel count and its length at the output rate. A RIFF/WAVE file is read
// from its own chunk headers alone (bounded, see read_wav_format_header), any
// other file through the in-process probe of its container. Stateless; any thread.
#include <atomic>
#include <cstdint>
#include <string>

struct DeclaredAudio {
  uint32_t channels = 0;       // 0 when the headers do not say
  uint64_t output_frames = 0;  // frames at 44100 Hz; 0 when the headers do not say
};

// `cancel` (may be null) ends a probe that is still reading.
[[nodiscard]] DeclaredAudio declared_audio(const std::string& path, const std::atomic<bool>* cancel = nullptr);
