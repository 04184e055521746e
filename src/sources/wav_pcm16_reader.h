#pragma once
// The built-in reader of 16-bit PCM WAV files: the whole-file decode reads a
// file already in the output format (44.1 kHz stereo) with it, no decoder
// needed, and falls back on it for other PCM16 WAVs when the `ffmpeg` program
// cannot help. Stateless; any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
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

// The format and data size a RIFF/WAVE file declares, from the chunk headers
// in its first kWavHeadBytes alone, walked in memory (bodies skipped, in any
// order). Real files keep those headers within a few kilobytes of the start;
// one that puts them further (behind a flood of empty chunks, say) is not
// walked on: its fields stay 0 and the caller hands it to a decoder.
inline constexpr size_t kWavHeadBytes = size_t{1} << 20;
struct WavFormatHeader {
  bool is_wave = false;      // begins with "RIFF" and holds "WAVE" at byte 8
  uint16_t format_tag = 0;   // the fields of the format chunk, 0 when none was met
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t block_align = 0;
  uint16_t bits_per_sample = 0;
  bool has_data = false;     // a data chunk header was met
  uint64_t data_bytes = 0;   // the size it declares
};
// Walks the first kWavHeadBytes of `head` (a file's first bytes).
[[nodiscard]] WavFormatHeader parse_wav_format_header(std::span<const uint8_t> head);
// One read of at most kWavHeadBytes, then the walk above; nothing is read when
// `cancel` (may be null) is set or the path is no regular file.
[[nodiscard]] WavFormatHeader read_wav_format_header(const std::string& path,
                                                     const std::atomic<bool>* cancel = nullptr);
