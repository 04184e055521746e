#include "sources/wav_format_header.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "sources/audio_file_check.h"

namespace {

constexpr uint32_t kSizeInDs64 = 0xFFFFFFFF;  // an RF64 chunk whose size the "ds64" chunk holds

uint64_t read_le(std::span<const uint8_t> bytes, uint64_t offset, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[offset + static_cast<uint64_t>(i)];
  return value;
}

struct WavWalk {
  WavFormatHeader header;
  bool rf64 = false;
  bool have_format = false;
  bool have_ds64 = false;
  uint64_t ds64_data_bytes = 0;
  uint64_t next = 12;  // file offset of the next chunk header
  uint64_t steps = 0;
  bool over = false;   // nothing further can be read
  [[nodiscard]] bool found() const { return have_format && header.has_data; }
};

// Reads the file type; false when the bytes are no WAVE file.
bool start_walk(WavWalk& walk, std::span<const uint8_t> bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) return false;
  walk.rf64 = std::memcmp(bytes.data(), "RF64", 4) == 0;
  walk.header.is_wave = walk.rf64 || std::memcmp(bytes.data(), "RIFF", 4) == 0;
  return walk.header.is_wave;
}

// The body a chunk needs read (the format, RF64's sizes) lies beyond `bytes`.
bool needs_more(std::span<const uint8_t> id, uint64_t body_in_bytes, uint64_t available) {
  const uint64_t need = std::memcmp(id.data(), "fmt ", 4) == 0 ? 16 : std::memcmp(id.data(), "ds64", 4) == 0 ? 24 : 0;
  return need > available - body_in_bytes;
}

void read_chunk(WavWalk& walk, std::span<const uint8_t> id, std::span<const uint8_t> body, uint64_t& size) {
  if (std::memcmp(id.data(), "fmt ", 4) == 0) {
    if (size < 16) {
      walk.over = true;
      return;
    }
    walk.header.format_tag = static_cast<uint16_t>(read_le(body, 0, 2));
    walk.header.channels = static_cast<uint16_t>(read_le(body, 2, 2));
    walk.header.sample_rate = static_cast<uint32_t>(read_le(body, 4, 4));
    walk.header.block_align = static_cast<uint16_t>(read_le(body, 12, 2));
    walk.header.bits_per_sample = static_cast<uint16_t>(read_le(body, 14, 2));
    walk.have_format = true;
  } else if (std::memcmp(id.data(), "ds64", 4) == 0 && walk.rf64) {
    walk.have_ds64 = true;
    walk.ds64_data_bytes = read_le(body, 8, 8);
  } else if (std::memcmp(id.data(), "data", 4) == 0) {
    if (walk.have_ds64 && size == kSizeInDs64) size = walk.ds64_data_bytes;
    walk.header.has_data = true;
    walk.header.data_bytes = size;
  }
}

// Walks the chunk headers in `bytes`, which hold the file from offset `base`
// on, until a header or a body the walk must read runs past them.
void walk_chunks(WavWalk& walk, std::span<const uint8_t> bytes, uint64_t base, uint64_t file_size) {
  while (!walk.over && !walk.found() && walk.next >= base && bytes.size() >= 8 &&
         walk.next - base <= bytes.size() - 8) {
    if (++walk.steps > kMaxWavChunks) {
      walk.over = true;
      return;
    }
    const uint64_t at = walk.next - base;
    const std::span<const uint8_t> id = bytes.subspan(at, 4);
    uint64_t size = read_le(bytes, at + 4, 4);
    if (needs_more(id, at + 8, bytes.size())) {
      // Read again from this header, unless the file holds nothing more.
      walk.over = file_size - walk.next <= bytes.size() - at;
      return;
    }
    read_chunk(walk, id, bytes.subspan(at + 8), size);
    const uint64_t body = walk.next + 8;
    if (body >= file_size || size >= file_size - body) {
      walk.over = true;  // the chunk runs to or past the end: no header follows it
      return;
    }
    walk.next = body + size + (size & 1);  // at most file_size, as size < file_size - body
  }
}

}  // namespace

WavFormatHeader parse_wav_format_header(std::span<const uint8_t> head) {
  WavWalk walk;
  const std::span<const uint8_t> bytes = head.first(std::min(head.size(), kWavHeadBytes));
  if (!start_walk(walk, bytes)) return {};
  walk_chunks(walk, bytes, 0, UINT64_MAX);
  return walk.header;
}

WavFormatHeader read_wav_format_header(const std::string& path, const std::atomic<bool>* cancel, WavReach reach) {
  std::string reason;
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  if (cancelled() || !validate_audio_file_path(path, reason)) return {};
  std::error_code ec;
  const uintmax_t file_size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> block(static_cast<size_t>(std::min<uintmax_t>(file_size, kWavHeadBytes)));
  WavWalk walk;
  for (uint64_t base = 0;; base = walk.next) {
    in.seekg(static_cast<std::streamoff>(base));
    in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
    const std::span<const uint8_t> bytes(block.data(), static_cast<size_t>(in.gcount()));
    if (base == 0 && !start_walk(walk, bytes)) return {};
    const uint64_t from = walk.next;
    walk_chunks(walk, bytes, base, file_size);
    const bool moved = walk.next != from || walk.found();
    if (reach == WavReach::Head || walk.over || walk.found() || !moved || cancelled()) break;
    in.clear();
  }
  return walk.header;
}
