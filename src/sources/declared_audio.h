#pragma once
// What an audio file's headers declare before anything is decoded: its
// channel count and its length at the output rate. A RIFF/WAVE or RF64 file is read
// from its own chunk headers alone (bounded, see read_wav_format_header), an
// MP4's length from its movie header, anything else through the in-process
// probe of its container. Only a regular file is read (see
// validate_audio_file_path); 0 when the headers do not say. `cancel` (may be
// null) ends a walk or a probe that is still reading. Stateless; any thread.
#include <atomic>
#include <cstdint>
#include <string>

// Frames at 44100 Hz.
[[nodiscard]] uint64_t declared_output_frames(const std::string& path, const std::atomic<bool>* cancel = nullptr);
[[nodiscard]] uint32_t declared_channels(const std::string& path, const std::atomic<bool>* cancel = nullptr);
