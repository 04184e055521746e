#include "sources/mp4_movie_duration.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace {

constexpr int kMaxTopLevelBoxes = 32;
// The movie header comes first or nearly first in the movie box.
constexpr size_t kMovieHeadBytes = 4096;
// Children of the movie box looked at: each takes at least 8 of its first
// kMovieHeadBytes, and real files put the movie header among the first few.
constexpr int kMaxMovieChildren = static_cast<int>(kMovieHeadBytes / 8);

uint64_t read_be(const uint8_t* bytes, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  return value;
}

struct Box {
  char type[4] = {};
  uint64_t header = 8;  // bytes before the body
  uint64_t size = 0;    // whole box, header included
  bool past_end = false;  // its size runs past what holds it: the last box that can be read there
};

// The box whose header starts `bytes` (`available` bytes readable there) inside
// a holder with `room` bytes left from its start. A size of 0 runs to the end
// of the holder; a box that claims more than the room left is cut to it and
// marked. Nothing for a header that does not fit or a size below its header.
// Every size is compared with the room left, never added to a position, so no
// value a file holds can wrap one.
std::optional<Box> parse_box(const uint8_t* bytes, uint64_t available, uint64_t room) {
  if (available < 8 || room < 8) return std::nullopt;
  Box box;
  box.size = read_be(bytes, 4);
  std::memcpy(box.type, bytes + 4, 4);
  if (box.size == 1) {
    if (available < 16 || room < 16) return std::nullopt;
    box.size = read_be(bytes + 8, 8);
    box.header = 16;
  } else if (box.size == 0) {
    box.size = room;
  }
  if (box.size < box.header) return std::nullopt;
  if (box.size > room) {
    box.size = room;
    box.past_end = true;
  }
  return box;
}

bool is_type(const Box& box, const char* type) { return std::memcmp(box.type, type, 4) == 0; }

// hns = duration * 10^7 / timescale, in 128 bits; 0 for an unknown duration.
uint64_t movie_duration_hns(const uint8_t* body, uint64_t available) {
  if (available < 4) return 0;
  const bool wide = body[0] == 1;
  const uint64_t need = wide ? 4 + 8 + 8 + 4 + 8 : 4 + 4 + 4 + 4 + 4;
  if (available < need) return 0;
  const uint64_t timescale = read_be(body + (wide ? 20 : 12), 4);
  const uint64_t duration = read_be(body + (wide ? 24 : 16), wide ? 8 : 4);
  const uint64_t unknown = wide ? UINT64_MAX : UINT32_MAX;
  if (timescale == 0 || duration == unknown) return 0;
  const unsigned __int128 hns = static_cast<unsigned __int128>(duration) * 10000000u / timescale;
  return hns > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(hns);
}

uint64_t find_movie_header(const std::vector<uint8_t>& moov) {
  uint64_t at = 0;
  for (int count = 0; count < kMaxMovieChildren && at < moov.size(); ++count) {
    const uint64_t left = moov.size() - at;
    const std::optional<Box> box = parse_box(moov.data() + at, left, left);
    if (!box) return 0;
    if (is_type(*box, "mvhd")) return movie_duration_hns(moov.data() + at + box->header, box->size - box->header);
    if (box->past_end) return 0;
    at += box->size;  // within the buffer: size <= left
  }
  return 0;
}

uint64_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

}  // namespace

Mp4MovieDuration read_mp4_movie_duration(const std::string& path) {
  Mp4MovieDuration result;
  const uint64_t file_size = file_size_or_zero(path);
  std::ifstream in(path, std::ios::binary);
  uint64_t offset = 0;
  for (int count = 0; count < kMaxTopLevelBoxes && in && offset < file_size; ++count) {
    uint8_t head[16] = {};
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(head), sizeof head);
    const std::optional<Box> box = parse_box(head, static_cast<uint64_t>(in.gcount()), file_size - offset);
    if (!box) break;
    if (count == 0) {
      result.is_mp4 = is_type(*box, "ftyp");
      if (!result.is_mp4) break;
    }
    if (is_type(*box, "moov")) {
      std::vector<uint8_t> moov(static_cast<size_t>(std::min<uint64_t>(box->size - box->header, kMovieHeadBytes)));
      in.clear();
      in.seekg(static_cast<std::streamoff>(offset + box->header));
      in.read(reinterpret_cast<char*>(moov.data()), static_cast<std::streamsize>(moov.size()));
      moov.resize(static_cast<size_t>(in.gcount()));
      result.duration_hns = find_movie_header(moov);
      break;
    }
    if (box->past_end) break;
    offset += box->size;  // within the file: size <= file_size - offset
  }
  return result;
}
