// Crafted box sizes against the MP4 movie-header walk, at the top level and
// inside the movie box: a size of 0, one below its header, a 64-bit size of
// 0, of 8, past the end of what holds the box, and one that would carry an
// offset round past 2^64 back to an earlier box. Each file is answered at
// once (the walk runs in a child with a deadline, so a walk that never ends
// fails the case instead of holding the test), and the good boxes around the
// bad ones are still read, however many come before the movie header, up to
// a number of boxes no real file has.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sources/mp4_movie_duration.h"
#include "support/audio_file_fixture.h"
#include "support/mp4_box_bytes.h"
#include "support/test_support.h"

namespace {

using namespace mp4_bytes;

constexpr uint64_t kWrapsToStart = UINT64_MAX - 7;  // 2^64 - 8
constexpr std::optional<uint64_t> kUnknown;

struct CraftedFile {
  const char* name;
  Bytes file;
  bool is_mp4;
  std::optional<uint64_t> duration_hns;
};

std::string answer_text(bool is_mp4, std::optional<uint64_t> duration_hns) {
  return "is_mp4=" + std::string(is_mp4 ? "true" : "false") +
         " duration_hns=" + (duration_hns ? std::to_string(*duration_hns) : "unknown");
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
      // Far from the start: behind many top-level boxes, or deep in the movie box.
      {"movie_box_behind_40_boxes", ftyp() + repeated(free8, 40) + moov(mvhd()), true, 25000000},
      {"header_behind_8_kib_of_user_data", ftyp() + moov(box("udta", Bytes(8192, 0)) + mvhd()), true, 25000000},
      {"header_behind_600_boxes", ftyp() + moov(repeated(free8, 600) + mvhd()), true, 25000000},
      // The walk's step bound, 65536 boxes with the file type box.
      {"movie_box_behind_65534_boxes", ftyp() + repeated(free8, 65534) + moov(mvhd()), true, 25000000},
      {"movie_box_behind_65535_boxes", ftyp() + repeated(free8, 65535) + moov(mvhd()), true, kUnknown},
      {"header_behind_65535_boxes", ftyp() + moov(repeated(free8, 65535) + mvhd()), true, 25000000},
      {"header_behind_65536_boxes", ftyp() + moov(repeated(free8, 65536) + mvhd()), true, kUnknown},
      // What the movie header says.
      // 0 s is what a fragmented file's header says, however long it plays.
      {"header_says_0_s", ftyp() + moov(mvhd(0, 1000, 0)), true, kUnknown},
      {"wide_header_says_0_s", ftyp() + moov(mvhd(1, 1000, 0)), true, kUnknown},
      {"header_says_unknown", ftyp() + moov(mvhd(0, 1000, UINT32_MAX)), true, kUnknown},
      {"wide_header_says_unknown", ftyp() + moov(mvhd(1, 1000, UINT64_MAX)), true, kUnknown},
      {"header_without_timescale", ftyp() + moov(mvhd(0, 0, 2500)), true, kUnknown},
      // A movie box that announces fragments times only its own samples, before or after the header.
      {"fragments_announced_after_the_header", ftyp() + moov(mvhd() + box("mvex", header("mehd", 8))), true, kUnknown},
      {"fragments_announced_before_the_header", ftyp() + moov(box("mvex", {}) + mvhd()), true, kUnknown},
      {"header_says_1_unit", ftyp() + moov(mvhd(0, 1000, 1)), true, 10000},
      // Top level, after the file type box.
      {"top_size_0", ftyp() + header("mdat", 0) + Bytes(40, 0) + moov(mvhd()), true, kUnknown},
      {"top_size_below_header", ftyp() + header("free", 7) + moov(mvhd()), true, kUnknown},
      {"top_large_size_0", ftyp() + large_header("free", 0) + moov(mvhd()), true, kUnknown},
      {"top_large_size_8", ftyp() + large_header("free", 8) + moov(mvhd()), true, kUnknown},
      {"top_size_past_the_end", ftyp() + header("free", 4000) + moov(mvhd()), true, kUnknown},
      {"top_large_size_past_the_end", ftyp() + large_header("free", 1ull << 40) + moov(mvhd()), true, kUnknown},
      {"top_large_size_wraps", ftyp() + large_header("free", kWrapsToStart) + moov(mvhd()), true, kUnknown},
      {"top_large_size_wraps_to_next", ftyp() + large_header("free", UINT64_MAX) + moov(mvhd()), true, kUnknown},
      // Inside the movie box, in front of a good movie header.
      {"moov_size_0", ftyp() + moov(header("free", 0) + mvhd()), true, kUnknown},
      {"moov_size_below_header", ftyp() + moov(header("free", 4) + mvhd()), true, kUnknown},
      {"moov_large_size_0", ftyp() + moov(large_header("free", 0) + mvhd()), true, kUnknown},
      {"moov_large_size_8", ftyp() + moov(large_header("free", 8) + mvhd()), true, kUnknown},
      {"moov_size_past_the_end", ftyp() + moov(header("free", 5000) + mvhd()), true, kUnknown},
      {"moov_large_size_past_the_end", ftyp() + moov(large_header("free", 1ull << 40) + mvhd()), true, kUnknown},
      {"moov_large_size_wraps", ftyp() + moov(free8 + large_header("skip", kWrapsToStart)), true, kUnknown},
      {"moov_large_size_wraps_then_header", ftyp() + moov(free8 + large_header("skip", kWrapsToStart) + mvhd()), true, kUnknown},
      // The movie header itself cut short, and a file that is no MP4.
      {"header_cut_short", ftyp() + moov(header("mvhd", 12) + Bytes(4, 0)), true, kUnknown},
      {"no_file_type_first", moov(mvhd()), false, kUnknown},
  };
  for (const CraftedFile& c : cases) {
    const std::string path = std::string(c.name) + ".m4b";
    audio_fixture::write_bytes(path, c.file);
    const duv_test::ForkedRun run = duv_test::run_forked(
        [] { return std::string(); },
        [&path] {
          const Mp4MovieDuration movie = read_mp4_movie_duration(path);
          return answer_text(movie.is_mp4,
                             movie.duration_known ? std::optional<uint64_t>(movie.duration_hns) : std::nullopt);
        },
        std::chrono::seconds(20));
    EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.report;
    EXPECT_EQ(run.report, answer_text(c.is_mp4, c.duration_hns)) << c.name;
  }
}

// A Stop ends the walk at the next box, however many boxes lie before the
// movie header: a crafted file of 2 x 65534 boxes in under 512 MiB took
// 3 s to walk from a cold disk, and the Stop waited for all of it.
TEST(Mp4MovieDuration, NoBoxIsWalkedOnceCancelled) {
  const duv_test::ScopedTempCwd dir;
  const Bytes free8 = header("free", 8);
  audio_fixture::write_bytes("far.m4b", ftyp() + repeated(free8, 600) + moov(repeated(free8, 600) + mvhd()));
  const std::atomic<bool> running{false};
  const std::atomic<bool> cancelled{true};
  const Mp4MovieDuration walked = read_mp4_movie_duration("far.m4b", &running);
  EXPECT_TRUE(walked.duration_known);
  EXPECT_EQ(walked.duration_hns, 25000000u);
  EXPECT_FALSE(read_mp4_movie_duration("far.m4b", &cancelled).duration_known);
}

}  // namespace
