// A day-long AAC audiobook in an MP4 file, made by the ffmpeg program from a
// few seconds of audio looped 19 hours without re-encoding: the packet index
// of so many packets is larger than the in-process decoder lets the decoding
// library take in one block (a bound that keeps hostile files' metadata out of
// this process), so that decoder opens it and gives no audio. The reader then
// hands the file to the ffmpeg program, and its first minute plays.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "support/audio_file_fixture.h"
#include "sources/file_block_reader.h"

namespace {

constexpr int kAudiobookSeconds = 68400;  // 19 hours, about 2.95 million AAC packets
constexpr int kSeedSeconds = 4;           // half a second of tone, then silence
constexpr uint64_t kMinuteFrames = 60 * 44100;

// The book is made once per test program run (it takes the program some
// seconds of CPU: every packet is muxed anew) in a folder of its own that the
// suite removes. Silence after the tone keeps it near 40 MB.
class LongAudiobook : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::filesystem::temp_directory_path() / ("duv_long_audiobook_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    const std::string seed = (folder_ / "seed.m4a").string();
    const std::string book = (folder_ / "book.m4a").string();
    const auto seed_made = duv_test::run_child(
        {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "aevalsrc=0.5*sin(2*PI*1000*t)*lt(t\\,0.5):s=44100:d=" + std::to_string(kSeedSeconds), "-c:a", "aac", "-b:a",
         "16k", seed},
        std::chrono::seconds(120));
    if (seed_made.exit_code != 0) return;
    const auto book_made = duv_test::run_child({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                                "-stream_loop", "-1", "-i", seed, "-c", "copy", "-t",
                                                std::to_string(kAudiobookSeconds), book},
                                               std::chrono::seconds(900));
    if (book_made.exit_code == 0) book_path_ = book;
    make_report_ = book_made.stderr_text + book_made.deadline_note;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  static inline std::filesystem::path folder_;
  static inline std::string book_path_;
  static inline std::string make_report_;
};

// The ffmpeg program's own decode of the book's first minute.
std::vector<int16_t> audiobook_first_minute_by_program(const std::string& path) {
  // The book is mono: the program maps it to both sides at its own level.
  const auto child = duv_test::run_child({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", path, "-t",
                                          "60", "-f", "s16le", "-af", "pan=stereo|c0=c0|c1=c0", "-ar", "44100",
                                          "pipe:1"},
                                         std::chrono::seconds(300));
  std::vector<int16_t> samples(child.stdout_text.size() / 2);
  std::memcpy(samples.data(), child.stdout_text.data(), samples.size() * 2);
  return samples;
}

TEST_F(LongAudiobook, ItsFirstMinutePlaysThroughTheProgramWhenTheInProcessDecoderGivesNothing) {
  ASSERT_FALSE(book_path_.empty()) << "the ffmpeg program could not make the book: " << make_report_;
  const std::vector<int16_t> judge = audiobook_first_minute_by_program(book_path_);
  // The program's minute ends on a whole AAC frame, a few samples short.
  ASSERT_GT(judge.size(), 2 * (kMinuteFrames - 1024));

  FileBlockReader reader;
  std::string log;
  ASSERT_TRUE(open_file_block_reader(reader, book_path_, 0, log)) << log;
  std::vector<int16_t> played, block;
  while (played.size() < judge.size() && fill_file_block(reader, 5632, block, log)) {
    played.insert(played.end(), block.begin(), block.end());
  }
  close_file_block_reader(reader);
  ASSERT_GE(played.size(), judge.size()) << log;
  played.resize(judge.size());
  EXPECT_TRUE(played == judge);
  EXPECT_NE(log.find("duVUrav WIP016E_MEDIA_FOUNDATION_NO_AUDIO_FALLBACK: start_frame=0 "), std::string::npos) << log;
  // The book opens with the seed's tone (the mono 0.5 on each side of the
  // stereo output) and its silence.
  EXPECT_NEAR(audio_fixture::measure_tone(played, 0, 4410, 13230).amplitude, 0.5, 0.03);
  EXPECT_LT(audio_fixture::measure_tone(played, 0, 44100, 88200).amplitude, 0.01);
}

}  // namespace
