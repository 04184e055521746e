#include "sources/mp4_movie_duration.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

constexpr int kMaxTopLevelBoxes = 32;
// The movie header comes first or nearly first in the movie box.
constexpr size_t kMovieHeadBytes = 4096;

uint64_t read_be(const uint8_t* bytes, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  return value;
}

struct Box {
  char type[4] = {};
  uint64_t header = 8;  // bytes before the body
  uint64_t size = 0;    // whole box; 0 when it runs to the end of what holds it
};

// A box header at bytes[0..available): false when it does not fit or is malformed.
bool parse_box(const uint8_t* bytes, uint64_t available, Box& box) {
  if (available < 8) return false;
  box.size = read_be(bytes, 4);
  std::memcpy(box.type, bytes + 4, 4);
  box.header = 8;
  if (box.size == 1) {
    if (available < 16) return false;
    box.size = read_be(bytes + 8, 8);
    box.header = 16;
  }
  return box.size == 0 || box.size >= box.header;
}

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
  for (uint64_t at = 0; at < moov.size();) {
    Box box;
    if (!parse_box(moov.data() + at, moov.size() - at, box)) return 0;
    if (std::memcmp(box.type, "mvhd", 4) == 0) {
      const uint64_t end = box.size == 0 ? moov.size() : std::min<uint64_t>(moov.size(), at + box.size);
      return movie_duration_hns(moov.data() + at + box.header, end - at - box.header);
    }
    if (box.size == 0) return 0;
    at += box.size;
  }
  return 0;
}

}  // namespace

Mp4MovieDuration read_mp4_movie_duration(const std::string& path) {
  Mp4MovieDuration result;
  std::ifstream in(path, std::ios::binary);
  uint64_t offset = 0;
  for (int count = 0; count < kMaxTopLevelBoxes && in; ++count) {
    uint8_t head[16] = {};
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(head), sizeof head);
    Box box;
    if (!parse_box(head, static_cast<uint64_t>(in.gcount()), box)) break;
    if (count == 0) {
      result.is_mp4 = std::memcmp(box.type, "ftyp", 4) == 0;
      if (!result.is_mp4) break;
    }
    if (std::memcmp(box.type, "moov", 4) == 0) {
      const uint64_t body = box.size == 0 ? kMovieHeadBytes : std::min<uint64_t>(box.size - box.header, kMovieHeadBytes);
      std::vector<uint8_t> moov(static_cast<size_t>(body));
      in.clear();
      in.seekg(static_cast<std::streamoff>(offset + box.header));
      in.read(reinterpret_cast<char*>(moov.data()), static_cast<std::streamsize>(moov.size()));
      moov.resize(static_cast<size_t>(in.gcount()));
      result.duration_hns = find_movie_header(moov);
      break;
    }
    if (box.size == 0 || offset + box.size < offset) break;
    offset += box.size;
  }
  return result;
}
