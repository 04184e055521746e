#include "sources/wav_pcm16_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "sources/audio_file_check.h"

static_assert(std::endian::native == std::endian::little, "PCM16 data bytes are copied straight into int16 samples");

namespace {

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
  if (size > max_bytes) {
    error = "file too large for a whole-file decode";
    return false;
  }
  bytes.resize(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return true;
}

}  // namespace

WavPcm16Data read_wav_pcm16_file(const std::string& path, uint64_t max_file_bytes) {
  WavPcm16Data wav;
  std::vector<uint8_t> bytes;
  if (!read_whole_file(path, max_file_bytes, bytes, wav.error)) return wav;
  if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    wav.error = "not RIFF/WAVE";
    return wav;
  }
  bool have_format = false;
  bool have_data = false;
  uint64_t data_offset = 0;
  uint64_t data_size = 0;
  const uint64_t size = bytes.size();
  for (uint64_t chunk = 12; chunk + 8 <= size;) {
    const uint64_t chunk_size = read_le(bytes, chunk + 4, 4);
    const uint64_t body = chunk + 8;
    if (body + chunk_size > size) break;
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
      have_data = true;
      data_offset = body;
      data_size = chunk_size;
    }
    chunk = body + chunk_size + (chunk_size & 1);
  }
  if (!have_format || !have_data) {
    wav.error = "missing fmt or data chunk";
    return wav;
  }
  wav.samples.resize(static_cast<size_t>(data_size / 2));
  if (!wav.samples.empty()) std::memcpy(wav.samples.data(), bytes.data() + data_offset, wav.samples.size() * 2);
  return wav;
}

WavFormatHeader parse_wav_format_header(std::span<const uint8_t> head) {
  WavFormatHeader header;
  const std::span<const uint8_t> bytes = head.first(std::min(head.size(), kWavHeadBytes));
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return header;
  }
  header.is_wave = true;
  bool have_format = false;
  for (uint64_t chunk = 12; chunk + 8 <= bytes.size() && !(have_format && header.has_data);) {
    const uint64_t chunk_size = read_le(bytes, chunk + 4, 4);
    const uint64_t body = chunk + 8;
    if (std::memcmp(bytes.data() + chunk, "fmt ", 4) == 0) {
      if (chunk_size < 16 || body + 16 > bytes.size()) break;
      header.format_tag = static_cast<uint16_t>(read_le(bytes, body, 2));
      header.channels = static_cast<uint16_t>(read_le(bytes, body + 2, 2));
      header.sample_rate = read_le(bytes, body + 4, 4);
      header.block_align = static_cast<uint16_t>(read_le(bytes, body + 12, 2));
      header.bits_per_sample = static_cast<uint16_t>(read_le(bytes, body + 14, 2));
      have_format = true;
    } else if (std::memcmp(bytes.data() + chunk, "data", 4) == 0) {
      header.has_data = true;
      header.data_bytes = chunk_size;
    }
    chunk = body + chunk_size + (chunk_size & 1);
  }
  return header;
}

WavFormatHeader read_wav_format_header(const std::string& path, const std::atomic<bool>* cancel) {
  std::string reason;
  if ((cancel != nullptr && cancel->load()) || !validate_audio_file_path(path, reason)) return {};
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  std::vector<uint8_t> head(ec ? 0 : static_cast<size_t>(std::min<uintmax_t>(size, kWavHeadBytes)));
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return parse_wav_format_header(head);
}
