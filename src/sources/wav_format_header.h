#pragma once
// The format and data size a RIFF/WAVE or RF64 file declares, from its chunk
// headers alone: bodies are skipped, chunks may come in any order. Every size
// is compared with the room left in the file before it moves the walk on, so
// no size a file holds can carry an offset round, and a walk takes at most
// kMaxWavChunks steps. Stateless; any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// How much of the file the walk reads. Real files keep their headers within a
// few kilobytes of the start; the direct-read check looks at the first
// kWavHeadBytes only and hands a file whose format lies further in to a
// decoder. What the file declares (its channel count for the decoder's
// up-mix, its length for the route) is read on through the whole file, a
// block of kWavHeadBytes at a time, behind a large chunk (a picture, a
// padding chunk) or a flood of small ones alike.
inline constexpr size_t kWavHeadBytes = size_t{1} << 20;
inline constexpr uint64_t kMaxWavChunks = uint64_t{1} << 24;  // 128 MB of empty chunks
enum class WavReach { Head, WholeFile };

struct WavFormatHeader {
  bool is_wave = false;      // begins with "RIFF" or "RF64" and holds "WAVE" at byte 8
  uint16_t format_tag = 0;   // the fields of the format chunk, 0 when none was met
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t block_align = 0;
  uint16_t bits_per_sample = 0;
  bool has_data = false;     // a data chunk header was met
  uint64_t data_bytes = 0;   // the size it declares (an RF64 file's from its "ds64" chunk)
};
// Walks `head`, the first bytes of a file of unknown length, up to kWavHeadBytes.
[[nodiscard]] WavFormatHeader parse_wav_format_header(std::span<const uint8_t> head);
// The walk over the file as far as `reach` says; nothing more is read once
// `cancel` (may be null) is set, and nothing at all when the path is no
// regular file.
[[nodiscard]] WavFormatHeader read_wav_format_header(const std::string& path,
                                                     const std::atomic<bool>* cancel = nullptr,
                                                     WavReach reach = WavReach::Head);
