// Crafted box sizes against the MP4 movie-header walk, at the top level and
// inside the movie box: a size of 0, one below its header, a 64-bit size of
// 0, of 8, past the end of what holds the box, and one that would carry an
// offset round past 2^64 back to an earlier box. Each file is answered at
// once (the walk runs in a child with a deadline, so a walk that never ends
// fails the case instead of holding the test), and the good boxes around the
// bad ones are still read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sources/mp4_movie_duration.h"
#include "support/audio_file_fixture.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put_be(Bytes& out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A box with a 32-bit size field that says what it holds.
Bytes box(const char* type, const Bytes& body) {
  Bytes out;
  put_be(out, 8 + body.size(), 4);
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A box header with the size field given (no body follows).
Bytes header(const char* type, uint32_t size) {
  Bytes out;
  put_be(out, size, 4);
  out.insert(out.end(), type, type + 4);
  return out;
}

// A header with size 1 and the 64-bit size given.
Bytes large_header(const char* type, uint64_t large_size) {
  Bytes out = header(type, 1);
  put_be(out, large_size, 8);
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes ftyp() { return box("ftyp", {'M', '4', 'A', ' ', 0, 0, 0, 0, 'M', '4', 'A', ' ', 'i', 's', 'o', 'm'}); }

// A movie header of version 0 (32-bit times) or 1 (64-bit times).
Bytes mvhd(uint8_t version, uint32_t timescale, uint64_t duration) {
  const int width = version == 1 ? 8 : 4;
  Bytes body = {version, 0, 0, 0};
  put_be(body, 0, width);  // creation and modification times
  put_be(body, 0, width);
  put_be(body, timescale, 4);
  put_be(body, duration, width);
  body.resize(version == 1 ? 112 : 100, 0);
  return box("mvhd", body);
}
Bytes mvhd() { return mvhd(0, 1000, 2500); }  // 2.5 s

// A movie box whose size field says exactly what it holds.
Bytes moov(const Bytes& children) { return box("moov", children); }

constexpr uint64_t kWrapsToStart = UINT64_MAX - 7;  // 2^64 - 8

struct CraftedFile {
  const char* name;
  Bytes file;
  bool is_mp4;
  uint64_t duration_hns;
};

std::string answer_text(bool is_mp4, uint64_t duration_hns) {
  return "is_mp4=" + std::string(is_mp4 ? "true" : "false") + " duration_hns=" + std::to_string(duration_hns);
}

TEST(Mp4MovieDuration, EveryCraftedBoxSizeIsAnsweredAtOnce) {
  const duv_test::ScopedTempCwd dir;
  const Bytes free8 = header("free", 8);
  const std::vector<CraftedFile> cases = {
      // Good files: the walk finds the header behind other boxes.
      {"header_first", ftyp() + moov(mvhd()), true, 25000000},
      {"header_behind_a_free_box", ftyp() + box("free", Bytes(20, 0)) + moov(free8 + mvhd(1, 44100, 441000)), true, 100000000},
      {"header_behind_a_64_bit_size", ftyp() + large_header("free", 16) + moov(large_header("skip", 24) + Bytes(8, 0) + mvhd()),
       true, 25000000},
      {"movie_box_runs_to_the_end", ftyp() + header("moov", 0) + mvhd(), true, 25000000},
      {"movie_box_cut_short", ftyp() + header("moov", 4000) + mvhd(), true, 25000000},
      // Top level, after the file type box.
      {"top_size_0", ftyp() + header("mdat", 0) + Bytes(40, 0) + moov(mvhd()), true, 0},
      {"top_size_below_header", ftyp() + header("free", 7) + moov(mvhd()), true, 0},
      {"top_large_size_0", ftyp() + large_header("free", 0) + moov(mvhd()), true, 0},
      {"top_large_size_8", ftyp() + large_header("free", 8) + moov(mvhd()), true, 0},
      {"top_size_past_the_end", ftyp() + header("free", 4000) + moov(mvhd()), true, 0},
      {"top_large_size_past_the_end", ftyp() + large_header("free", 1ull << 40) + moov(mvhd()), true, 0},
      {"top_large_size_wraps", ftyp() + large_header("free", kWrapsToStart) + moov(mvhd()), true, 0},
      {"top_large_size_wraps_to_next", ftyp() + large_header("free", UINT64_MAX) + moov(mvhd()), true, 0},
      // Inside the movie box, in front of a good movie header.
      {"moov_size_0", ftyp() + moov(header("free", 0) + mvhd()), true, 0},
      {"moov_size_below_header", ftyp() + moov(header("free", 4) + mvhd()), true, 0},
      {"moov_large_size_0", ftyp() + moov(large_header("free", 0) + mvhd()), true, 0},
      {"moov_large_size_8", ftyp() + moov(large_header("free", 8) + mvhd()), true, 0},
      {"moov_size_past_the_end", ftyp() + moov(header("free", 5000) + mvhd()), true, 0},
      {"moov_large_size_past_the_end", ftyp() + moov(large_header("free", 1ull << 40) + mvhd()), true, 0},
      {"moov_large_size_wraps", ftyp() + moov(free8 + large_header("skip", kWrapsToStart)), true, 0},
      {"moov_large_size_wraps_then_header", ftyp() + moov(free8 + large_header("skip", kWrapsToStart) + mvhd()), true, 0},
      // The movie header itself cut short, and a file that is no MP4.
      {"header_cut_short", ftyp() + moov(header("mvhd", 12) + Bytes(4, 0)), true, 0},
      {"no_file_type_first", moov(mvhd()), false, 0},
  };
  for (const CraftedFile& c : cases) {
    const std::string path = std::string(c.name) + ".m4b";
    audio_fixture::write_bytes(path, c.file);
    const duv_test::ForkedRun run = duv_test::run_forked(
        [] { return std::string(); },
        [&path] {
          const Mp4MovieDuration movie = read_mp4_movie_duration(path);
          return answer_text(movie.is_mp4, movie.duration_hns);
        },
        std::chrono::seconds(20));
    EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.report;
    EXPECT_EQ(run.report, answer_text(c.is_mp4, c.duration_hns)) << c.name;
  }
}

}  // namespace
