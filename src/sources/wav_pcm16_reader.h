#pragma once
// The built-in reader of 16-bit PCM WAV files: the whole-file decode reads a
// file already in the output format (44.1 kHz stereo) with it, no decoder
// needed, and falls back on it for other PCM16 WAVs when the `ffmpeg` program
// cannot help. Stateless; any thread.
#include <cstdint>
#include <string>
#include <vector>

struct WavPcm16Data {
  uint32_t sample_rate = 0;  // 0 when no format chunk was read
  uint16_t channels = 0;
  uint16_t bits_per_sample = 0;
  std::vector<int16_t> samples;  // the data chunk, interleaved
  std::string error;             // empty on success
};

// Reads the whole file when it holds at most max_file_bytes; a larger one is
// refused ("file too large for a whole-file decode") before anything is read.
// Chunk offsets and sizes are worked out in 64 bits.
[[nodiscard]] WavPcm16Data read_wav_pcm16_file(const std::string& path, uint64_t max_file_bytes);
