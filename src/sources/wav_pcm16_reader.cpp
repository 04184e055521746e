/*
 * Loads a WAV file into memory within a size limit, walks its chunks and copies out the 16-bit
 * samples. Failures are reported through the result's error text, and format fields read before a
 * failure stay filled in.
 */
#include "sources/wav_pcm16_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>

#include "sources/audio_file_check.h"
#include "sources/wav_format_header.h"

static_assert(std::endian::native == std::endian::little, "PCM16 data bytes are copied straight into int16 samples");

namespace {

// Builds a little-endian number, so the bytes 44 AC 00 00 give 44100. A field that would run past
// the end reads as 0.
uint32_t read_le(std::span<const uint8_t> bytes, uint64_t offset, int width) {
  if (offset + static_cast<uint64_t>(width) > bytes.size()) return 0;
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[offset + static_cast<uint64_t>(i)];
  return value;
}

bool read_whole_file(const std::string& path, uint64_t max_bytes, std::vector<uint8_t>& bytes, std::string& error) {
  // Only a pipe or a device is refused here (it would block the read); a
  // missing or short file gets this reader's own errors below.
  std::string reason;
  if (!validate_audio_file_path(path, reason) && reason == kNotARegularFileReason) {
    error = reason;
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "open failed";
    return false;
  }
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    error = "open failed";
    return false;
  }
  // Checked before the buffer is sized, so an oversized file costs no memory.
  if (size > max_bytes) {
    error = "file too large for a whole-file decode";
    return false;
  }
  bytes.resize(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Keeps only the bytes actually read, in case the file shrank after its size was taken.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return true;
}

}  // namespace

WavPcm16Data read_wav_pcm16_file(const std::string& path, uint64_t max_file_bytes) {
  WavPcm16Data wav;
  std::vector<uint8_t> bytes;
  if (!read_whole_file(path, max_file_bytes, bytes, wav.error)) return wav;
  // 44 bytes is the 12-byte file header, a 24-byte format chunk and an 8-byte data header.
  if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    wav.error = "not RIFF/WAVE";
    return wav;
  }
  bool have_format = false;
  bool have_data = false;
  uint64_t data_offset = 0;
  uint64_t data_size = 0;
  const uint64_t size = bytes.size();
  for (uint64_t chunk = 12, steps = 0; chunk + 8 <= size && steps < kMaxWavChunks; ++steps) {
    const uint64_t chunk_size = read_le(bytes, chunk + 4, 4);
    const uint64_t body = chunk + 8;
    // The loop condition keeps body within size, so the subtraction cannot wrap. A chunk declared
    // longer than the file ends the walk; if it is the only data chunk, the missing chunk error
    // follows.
    if (chunk_size > size - body) break;
    if (std::memcmp(bytes.data() + chunk, "fmt ", 4) == 0) {
      const uint32_t format_tag = read_le(bytes, body, 2);
      wav.channels = static_cast<uint16_t>(read_le(bytes, body + 2, 2));
      wav.sample_rate = read_le(bytes, body + 4, 4);
      wav.bits_per_sample = static_cast<uint16_t>(read_le(bytes, body + 14, 2));
      if (format_tag != 1 || wav.bits_per_sample != 16) {
        wav.error = "only PCM16 supported by this helper";
        return wav;
      }
      have_format = true;
    } else if (std::memcmp(bytes.data() + chunk, "data", 4) == 0) {
      // The walk goes on after the data, so the format chunk may come later; of several data
      // chunks the last one counts.
      have_data = true;
      data_offset = body;
      data_size = chunk_size;
    }
    // Chunks start on even offsets: one at 12 with 17 bytes has its body at 20, and the next
    // starts at 38.
    chunk = body + chunk_size + (chunk_size & 1);
  }
  if (!have_format || !have_data) {
    wav.error = "missing fmt or data chunk";
    return wav;
  }
  // An odd last byte is dropped: 7 bytes give 3 samples.
  wav.samples.resize(static_cast<size_t>(data_size / 2));
  if (!wav.samples.empty()) std::memcpy(wav.samples.data(), bytes.data() + data_offset, wav.samples.size() * 2);
  return wav;
}
