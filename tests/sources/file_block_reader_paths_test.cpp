// The block reader's switches, fall-backs, byte carry and child handling.
#include <gtest/gtest.h>

#include "support/audio_file_fixture.h"
#include "sources/ffmpeg_pcm_command.h"
#include "sources/file_block_reader.h"

namespace {

// Bytes arrive in pieces of any length, low byte first. In the first case five bytes make two
// samples and leave 0x34 as the carry, and the next read's 0x12 completes it to 0x1234. Dropping
// the odd byte would shift every later sample by one byte and turn the audio into noise.
TEST(FileBlockReaderBytes, SamplesSplitAcrossReadsAreJoinedWithoutShift) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> reads;
    std::vector<int16_t> samples;
    bool carry_left;
  };
  const std::vector<Case> cases = {
      {"five_then_three", {{1, 0, 2, 0, 0x34}, {0x12, 4, 0}}, {1, 2, 0x1234, 4}, false},
      {"one_byte_at_a_time", {{0xff}, {0xff}, {0x00}, {0x80}}, {-1, -32768}, false},
      {"odd_tail_waits", {{7, 0, 9}}, {7}, true},
      {"empty_read_keeps_carry", {{5}, {}, {1}}, {0x0105}, false},
  };
  for (const Case& c : cases) {
    FileBlockReader reader;
    // The empty read passes a length of 0 with a pointer that may be null, and it must leave the
    // carry as it is.
    for (const auto& read : c.reads) append_s16le_bytes(reader, read.data(), read.size());
    EXPECT_EQ(reader.pending_samples, c.samples) << c.name;
    EXPECT_EQ(reader.has_carry_byte, c.carry_left) << c.name;
  }
}

// The start frame counts at 44100 Hz, so 66150 becomes 1.5 seconds, written with three decimals. A
// start of 0 leaves the seek option out altogether.
TEST(FileBlockReaderCommand, StartFrameBecomesSecondsAndTheNameStaysAFileName) {
  const auto from_start = ffmpeg_pcm_command("-x.mp3", 0, 2);
  EXPECT_EQ(std::find(from_start.begin(), from_start.end(), "-ss"), from_start.end());
  const auto later = ffmpeg_pcm_command("a\"b\\", 66150, 2);
  const auto ss = std::find(later.begin(), later.end(), "-ss");
  ASSERT_NE(ss, later.end());
  EXPECT_EQ(*(ss + 1), "1.500");
  const auto input = std::find(later.begin(), later.end(), "-i");
  ASSERT_NE(input, later.end());
  // The quote and the backslash arrive unescaped, because each argument is its own list element
  // and no shell splits it. The file: prefix keeps ffmpeg from reading the start of a name as an
  // option or a protocol.
  EXPECT_EQ(*(input + 1), "file:a\"b\\");
  EXPECT_EQ(later.back(), "pipe:1");
}

class FileBlockReaderPaths : public testing::Test {
 protected:
  // The tests use relative names, which resolve inside this directory.
  duv_test::ScopedTempCwd dir_;
};

TEST_F(FileBlockReaderPaths, ForcedPipeMakesNoInProcessAttempt) {
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.wav", 0.5, 44100, 2, {"-c:a", "pcm_s16le"}));
  duv_test::ScopedEnv force("DUVURAV_WIP016E_FORCE_FFMPEG_PIPE", "on");
  FileBlockReader reader;
  std::string log;
  ASSERT_TRUE(open_file_block_reader(reader, "tone.wav", 0, log));
  EXPECT_EQ(reader.backend, kBackendFfmpegPipe);
  // Comparing the whole log is what proves the point: an in-process attempt would have added its
  // own open or failure line before this one.
  EXPECT_EQ(log,
            "duVUrav WIP016E_FFMPEG_BLOCK_PIPE_OPEN: decoder=ffmpeg_pipe output=s16le_44100_stereo block_pump=true "
            "full_raw_vector=false full_pcm_vector=false start_frame=0\n");
}

TEST_F(FileBlockReaderPaths, InProcessOpenAndSeekLines) {
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.flac", 2.0, 44100, 2, {"-c:a", "flac"}));
  FileBlockReader reader;
  std::string log;
  // 66150 frames are 1.5 s, which the seek line states in units of 100 ns as 15000000. The seek is
  // logged before the open line, so the order counts in the comparison.
  ASSERT_TRUE(open_file_block_reader(reader, "tone.flac", 66150, log));
  EXPECT_EQ(log,
            "duVUrav WIP016E_MEDIA_FOUNDATION_SEEK: start_frame=66150 hns=15000000 hr=0x00000000 supported=true\n"
            "duVUrav WIP016E_MEDIA_FOUNDATION_SOURCE_READER_OPEN: decoder=IMFSourceReader output=s16le_44100_stereo "
            "block_pump=true full_file_pcm_vector=false start_frame=66150\n");
}

// Names that a program would read as an option or a protocol play as files.
TEST_F(FileBlockReaderPaths, HostileNamesAreOnlyEverFileNames) {
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.flac", 0.25, 44100, 2, {"-c:a", "flac"}));
  for (const std::string name : {"-y.flac", "pipe:1", "http:x.flac", "concat:a.flac|b.flac", "a \"b\" $(c).flac"}) {
    std::filesystem::copy_file("tone.flac", name);
    // Each back end opens the name in its own way, so each name goes through both.
    for (const bool pipe : {false, true}) {
      duv_test::ScopedEnv force("DUVURAV_WIP016E_FORCE_FFMPEG_PIPE", pipe ? "on" : nullptr);
      FileBlockReader reader;
      std::string log;
      ASSERT_TRUE(open_file_block_reader(reader, name, 0, log)) << name << log;
      std::vector<int16_t> block;
      uint64_t frames = 0;
      while (fill_file_block(reader, 4096, block, log)) frames += block.size() / 2;
      // A quarter of a second at 44100 Hz is 11025 frames, and FLAC adds no padding, so the count
      // is exact. It also shows that the audio came from the copied file and not from something
      // else that the name could mean.
      EXPECT_EQ(frames, 11025u) << name << " " << reader.backend;
    }
  }
}

// The open succeeds although ffmpeg cannot decode these bytes either: starting the program is
// enough. That there is no audio shows only at the first fill, which returns false and leaves the
// reader at its end.
TEST_F(FileBlockReaderPaths, AFileTheInProcessDecoderRefusesFallsBackToThePipe) {
  audio_fixture::write_bytes("noise.mp3", std::vector<uint8_t>(4096, 0x5a));
  FileBlockReader reader;
  std::string log;
  ASSERT_TRUE(open_file_block_reader(reader, "noise.mp3", 0, log));
  EXPECT_EQ(reader.backend, kBackendFfmpegPipe);
  EXPECT_EQ(log,
            "duVUrav WIP016E_MEDIA_FOUNDATION_SOURCE_READER_OPEN_FAIL: stage=MFCreateSourceReaderFromURL "
            "hr=0x80004005 fallback=ffmpeg_pipe\n"
            "duVUrav WIP016E_FFMPEG_BLOCK_PIPE_OPEN: decoder=ffmpeg_pipe output=s16le_44100_stereo block_pump=true "
            "full_raw_vector=false full_pcm_vector=false start_frame=0\n");
  std::vector<int16_t> block;
  EXPECT_FALSE(fill_file_block(reader, 352, block, log));
  EXPECT_TRUE(file_block_reader_at_end(reader));
  // A program that can decode what the library refused: its audio plays.
  const audio_fixture::ScopedFakeFfmpeg decoder("printf '\\001\\000\\002\\000\\003\\000\\004\\000'");
  // The same reader is opened again after it reached its end, so opening has to clear that state.
  ASSERT_TRUE(open_file_block_reader(reader, "noise.mp3", 0, log));
  EXPECT_EQ(reader.backend, kBackendFfmpegPipe);
  EXPECT_TRUE(fill_file_block(reader, 352, block, log));
  // The program writes 8 bytes, which are 4 samples or 2 frames. A block shorter than the 352
  // frames asked for still counts as filled, and only the next call reports the end.
  EXPECT_EQ(block, (std::vector<int16_t>{1, 2, 3, 4}));
  EXPECT_FALSE(fill_file_block(reader, 352, block, log));
}

// Both ways have to fail here: the bytes are no audio for the in-process decoder, and PATH names
// an empty directory, so ffmpeg cannot be found. The reader is then left with no back end.
TEST_F(FileBlockReaderPaths, WithoutTheProgramOnThePathTheOpenFailsWithItsLines) {
  audio_fixture::write_bytes("noise.mp3", std::vector<uint8_t>(4096, 0x5a));
  std::filesystem::create_directory("empty_bin");
  duv_test::ScopedEnv path("PATH", (dir_.path() / "empty_bin").c_str());
  FileBlockReader reader;
  std::string log;
  EXPECT_FALSE(open_file_block_reader(reader, "noise.mp3", 0, log));
  EXPECT_EQ(reader.backend, kBackendNone);
  // Searched for instead of compared whole, since the log may hold the in-process failure as well.
  EXPECT_NE(log.find("duVUrav WIP016E_FFMPEG_BLOCK_PIPE_OPEN_FAIL: reason=pipe_open_failed "
                     "ffmpeg_on_path_required=true\n"),
            std::string::npos);
  // Closing after a failed open, and closing twice, must do no harm. Nothing is checked
  // afterwards; the calls only have to return.
  close_file_block_reader(reader);
  close_file_block_reader(reader);
}

TEST_F(FileBlockReaderPaths, ClosingMidFileEndsAndReapsTheChild) {
  // Twenty seconds are 882000 frames. The test reads 352 of them from each child, so a child still
  // has output left when it is closed.
  ASSERT_TRUE(audio_fixture::make_tone_file("long.flac", 20.0, 44100, 2, {"-c:a", "flac"}));
  duv_test::ScopedEnv force("DUVURAV_WIP016E_FORCE_FFMPEG_PIPE", "on");
  {
    FileBlockReader reader;
    std::string log;
    ASSERT_TRUE(open_file_block_reader(reader, "long.flac", 0, log));
    std::vector<int16_t> block;
    ASSERT_TRUE(fill_file_block(reader, 352, block, log));
    ASSERT_GT(reader.pipe.pid, 0);
    // Re-opening closes the first child before the second starts.
    ASSERT_TRUE(open_file_block_reader(reader, "long.flac", 44100, log));
    ASSERT_TRUE(fill_file_block(reader, 352, block, log));
  }
  // The reader went out of scope without an explicit close, so its destructor has to end the
  // second child and wait for it. A child that has ended but was not waited for would be counted
  // here as a zombie.
  EXPECT_EQ(audio_fixture::zombie_children(), 0);
}

}  // namespace
