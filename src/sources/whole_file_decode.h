#pragma once
// Decodes a whole audio file into one array of interleaved signed 16-bit
// stereo samples at 44100 Hz: the path check, a WAV already in that format
// read as it stands, else the `ffmpeg` program, then the built-in WAV reader. Bounded: a file longer than the whole-file limit is
// refused with its own line instead of filling memory. Never logs: lines are
// appended to the caller's text. Stateless; runs on the caller's thread.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sources/audio_file_check.h"

// DUVURAV_WHOLE_FILE_DECODE_MAX_FRAMES: the longest decode held in memory,
// default 30 minutes (79380000 frames, about 318 MB), at least one second.
inline constexpr const char* kWholeFileMaxFramesSetting = "DUVURAV_WHOLE_FILE_DECODE_MAX_FRAMES";
inline constexpr uint64_t kWholeFileMaxFramesDefault = 79380000;
[[nodiscard]] uint64_t whole_file_decode_max_frames();

enum class FfmpegDecodeResult { Decoded, Unavailable, Failed, TooLong, Cancelled };
// Runs the program on the whole file; Decoded only when it exited with 0 and
// gave at least 4 bytes. A decode past max_frames is stopped (TooLong); so is
// one whose `cancel` flag (may be null) another thread set (Cancelled).
[[nodiscard]] FfmpegDecodeResult ffmpeg_decode_to_pcm16(const std::string& path, uint64_t max_frames,
                                                        std::vector<int16_t>& samples, std::string& log_text,
                                                        const std::atomic<bool>* cancel = nullptr);

struct PreflightDecode {
  std::vector<int16_t> samples;  // empty on failure
  bool too_long = false;         // refused by the whole-file limit
};
// A cancelled decode (see above) gives an empty result and no line.
[[nodiscard]] PreflightDecode audio_preflight_decode(const std::string& path, std::string& log_text,
                                                     const std::atomic<bool>* cancel = nullptr);
