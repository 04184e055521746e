#include "sources/mp4_movie_duration.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

// Boxes looked at in one walk, at the top level or inside the movie box. Each
// takes at least 8 of the file's bytes, so the file's size bounds a walk too;
// this bound only keeps a huge file of tiny boxes from being read box by box.
// No real file comes near it: an MP4 has a handful of top-level boxes, a
// fragmented one two per fragment, and the movie box one per track and a few.
constexpr uint64_t kMaxBoxesWalked = uint64_t{1} << 16;
// The movie header's fields, version 1 (the wider one).
constexpr uint64_t kMovieHeaderBytes = 4 + 8 + 8 + 4 + 8;

uint64_t read_be(const uint8_t* bytes, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  return value;
}

struct Box {
  char type[4] = {};
  uint64_t header = 8;  // bytes before the body
  uint64_t size = 0;    // whole box, header included
};

// The box whose header starts `bytes` (`available` bytes readable there) inside
// a holder with `room` bytes left from its start. A size of 0 runs to the end
// of the holder; a box that claims more than the room left is cut to it.
// Nothing for a header that does not fit or a size below its header. Every
// size is compared with the room left, never added to a position, so no value
// a file holds can wrap one.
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
  if (box.size > room) box.size = room;
  return box;
}

bool is_type(const Box& box, const char* type) { return std::memcmp(box.type, type, 4) == 0; }

// Up to `count` bytes of the file from `at`; how many were read.
uint64_t read_at(std::ifstream& in, uint64_t at, uint8_t* out, uint64_t count) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(at));
  in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
  return static_cast<uint64_t>(in.gcount());
}

std::optional<Box> read_box(std::ifstream& in, uint64_t at, uint64_t end) {
  uint8_t head[16] = {};
  return parse_box(head, read_at(in, at, head, sizeof head), end - at);
}

struct Body {
  uint64_t at = 0;
  uint64_t size = 0;
};

// The body of the first box of `type` among the boxes from `at` to `end`;
// nothing once `cancel` is raised: each step may wait for the disk.
std::optional<Body> find_box(std::ifstream& in, uint64_t at, uint64_t end, const char* type,
                             const std::atomic<bool>* cancel) {
  for (uint64_t steps = 0; steps < kMaxBoxesWalked && at < end; ++steps) {
    if (cancel != nullptr && cancel->load()) return std::nullopt;
    const std::optional<Box> box = read_box(in, at, end);
    if (!box) return std::nullopt;
    // Within the holder: header <= size <= end - at.
    if (is_type(*box, type)) return Body{at + box->header, box->size - box->header};
    at += box->size;
  }
  return std::nullopt;
}

// hns = duration * 10^7 / timescale, in 128 bits; nothing for an unknown
// duration. A duration of 0 is unknown too: a fragmented file (an empty
// movie box, then fragments) is written before its length is, and its movie
// header says 0 however long the fragments run.
std::optional<uint64_t> movie_duration_hns(const uint8_t* body, uint64_t available) {
  if (available < 4) return std::nullopt;
  const bool wide = body[0] == 1;
  const uint64_t need = wide ? kMovieHeaderBytes : 4 + 4 + 4 + 4 + 4;
  if (available < need) return std::nullopt;
  const uint64_t timescale = read_be(body + (wide ? 20 : 12), 4);
  const uint64_t duration = read_be(body + (wide ? 24 : 16), wide ? 8 : 4);
  const uint64_t unknown = wide ? UINT64_MAX : UINT32_MAX;
  if (timescale == 0 || duration == 0 || duration == unknown) return std::nullopt;
  const unsigned __int128 hns = static_cast<unsigned __int128>(duration) * 10000000u / timescale;
  return hns > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(hns);
}

uint64_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

}  // namespace

Mp4MovieDuration read_mp4_movie_duration(const std::string& path, const std::atomic<bool>* cancel) {
  Mp4MovieDuration result;
  const uint64_t file_size = file_size_or_zero(path);
  std::ifstream in(path, std::ios::binary);
  if (!in || file_size == 0) return result;
  const std::optional<Box> first = read_box(in, 0, file_size);
  result.is_mp4 = first && is_type(*first, "ftyp");
  if (!result.is_mp4) return result;
  const std::optional<Body> moov = find_box(in, 0, file_size, "moov", cancel);
  if (!moov) return result;
  const std::optional<Body> mvhd = find_box(in, moov->at, moov->at + moov->size, "mvhd", cancel);
  if (!mvhd) return result;
  // A movie box that announces fragments ("mvex") times only the samples it
  // holds itself: ffmpeg's fragmented file without an empty movie box says
  // the first fragment's length (1 s) however long the fragments behind run.
  if (find_box(in, moov->at, moov->at + moov->size, "mvex", cancel)) return result;
  uint8_t fields[kMovieHeaderBytes] = {};
  const uint64_t wanted = mvhd->size < kMovieHeaderBytes ? mvhd->size : kMovieHeaderBytes;
  const std::optional<uint64_t> hns = movie_duration_hns(fields, read_at(in, mvhd->at, fields, wanted));
  result.duration_known = hns.has_value();
  result.duration_hns = hns.value_or(0);
  return result;
}
