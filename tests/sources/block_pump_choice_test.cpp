// Which route a file takes, and the numeric setting reader of the file pumps.
#include <gtest/gtest.h>

#include <optional>

#include "support/audio_file_fixture.h"
#include "sources/block_pump_choice.h"
#include "sources/mp4_movie_duration.h"
#include "sources/whole_file_decode.h"

namespace {

TEST(EnvU64OrDefault, ReadsTheLeadingNumberWithoutARangeCheck) {
  const std::vector<std::pair<const char*, uint64_t>> cases = {
      {nullptr, 77}, {"", 77}, {"abc", 77}, {"0", 0}, {"  42x", 42}, {"+9", 9}, {"-1", UINT64_MAX},
  };
  for (const auto& [value, expected] : cases) {
    duv_test::ScopedEnv env("DUV_TEST_FILE_PUMP_SETTING", value);
    EXPECT_EQ(env_u64_or_default("DUV_TEST_FILE_PUMP_SETTING", 77), expected) << (value ? value : "<unset>");
  }
}

TEST(BlockPumpChoice, ExtensionSizeAndSwitchesDecide) {
  duv_test::ScopedTempCwd dir;
  audio_fixture::write_bytes("SONG.FLAC", {1, 2, 3});
  audio_fixture::write_bytes("song.mp3", {1, 2, 3});
  audio_fixture::write_bytes("song.wav", {1, 2, 3});
  audio_fixture::write_bytes("big.wav", {});
  std::filesystem::resize_file("big.wav", 600ull << 20);  // sparse: costs no disk
  struct Case {
    const char* name;
    const char* path;
    const char* large_bytes;
    bool disable;
    bool force;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"upper_case_extension", "SONG.FLAC", nullptr, false, false, true},
      {"small_wav_is_decoded_whole", "song.wav", nullptr, false, false, false},
      {"wav_of_600_mib_by_size", "big.wav", nullptr, false, false, true},
      {"threshold_0_sends_every_file", "song.wav", "0", false, false, true},
      {"threshold_not_a_number_is_default", "song.wav", "abc", false, false, false},
      {"missing_file_has_size_0", "missing.wav", nullptr, false, false, false},
      {"force_switch", "song.wav", nullptr, false, true, true},
      {"disable_wins_over_force", "song.mp3", nullptr, true, true, false},
  };
  for (const Case& c : cases) {
    duv_test::ScopedEnv large("DUVURAV_WIP016E_LARGE_FILE_BYTES", c.large_bytes);
    duv_test::ScopedEnv disable("DUVURAV_WIP016E_DISABLE_MEDIA_FOUNDATION_SOURCE_READER_BLOCK_PUMP",
                                c.disable ? "1" : nullptr);
    duv_test::ScopedEnv force("DUVURAV_WIP016E_FORCE_MEDIA_FOUNDATION_SOURCE_READER_BLOCK_PUMP", c.force ? "on" : nullptr);
    EXPECT_EQ(use_media_foundation_block_pump(c.path), c.expected) << c.name;
  }
}

// The files' length, not their name, sends them to the pump once they are
// longer than the whole-file decode holds (here one second, so two-second
// files show it): before, every extension off the list was decoded whole up
// to the limit, found too long and started again on the pump.
TEST(BlockPumpChoice, AFileLongerThanTheWholeFileLimitTakesThePumpWhateverItsName) {
  duv_test::ScopedTempCwd dir;
  struct Format {
    const char* extension;
    std::vector<std::string> encoder;
  };
  const std::vector<Format> formats = {
      {".m4b", {"-c:a", "aac", "-f", "mp4"}},
      {".mka", {"-c:a", "aac"}},
      {".aiff", {"-c:a", "pcm_s16be"}},
      {".wv", {"-c:a", "wavpack"}},
      {".wav", {"-c:a", "pcm_s16le"}},
      {".wav", {"-c:a", "pcm_s16le", "-ar", "8000", "-ac", "1"}},  // small for its length
  };
  const duv_test::ScopedEnv limit(kWholeFileMaxFramesSetting, "44100");
  int index = 0;
  for (const Format& f : formats) {
    for (const double seconds : {0.5, 2.0}) {
      const std::string path = "tone_" + std::to_string(index++) + f.extension;
      ASSERT_TRUE(audio_fixture::make_tone_file(path, seconds, 44100, 2, f.encoder)) << path;
      EXPECT_EQ(use_media_foundation_block_pump(path), seconds > 1.0) << path << " of " << seconds << " s";
    }
  }
  // A file whose headers say nothing of its length keeps the whole-file route.
  audio_fixture::write_bytes("noise.m4b", std::vector<uint8_t>(200000, 0x55));
  EXPECT_FALSE(use_media_foundation_block_pump("noise.m4b"));
}

// The movie header of an MP4 gives its length without the packet index the
// decoding library builds first (most of a second for an hour of AAC).
TEST(Mp4MovieDuration, TheMovieHeaderGivesTheLengthWhereverTheMovieBoxLies) {
  duv_test::ScopedTempCwd dir;
  ASSERT_TRUE(audio_fixture::make_tone_file("end.m4a", 2.5, 44100, 2, {"-c:a", "aac"}));
  ASSERT_TRUE(audio_fixture::make_tone_file("start.m4b", 2.5, 44100, 2, {"-c:a", "aac", "-movflags", "+faststart",
                                                                         "-f", "mp4"}));
  for (const char* path : {"end.m4a", "start.m4b"}) {
    const Mp4MovieDuration movie = read_mp4_movie_duration(path);
    EXPECT_TRUE(movie.is_mp4) << path;
    // The encoder's priming and padding make it a little longer than the tone.
    EXPECT_NEAR(static_cast<double>(movie.duration_hns) / 1e7, 2.5, 0.1) << path;
  }
  audio_fixture::write_bytes("box.m4a", {0, 0, 0, 8, 'f', 'r', 'e', 'e'});
  EXPECT_FALSE(read_mp4_movie_duration("box.m4a").is_mp4);
  audio_fixture::write_bytes("bare.m4a", {0, 0, 0, 8, 'f', 't', 'y', 'p', 0, 0, 0, 0, 'm', 'o', 'o', 'v'});
  EXPECT_EQ(read_mp4_movie_duration("bare.m4a").duration_hns, 0u);
}

}  // namespace
