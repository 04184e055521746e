// Which route a file takes, and the numeric setting reader of the file pumps.
#include <gtest/gtest.h>

#include <optional>

#include "support/audio_file_fixture.h"
#include "sources/block_pump_choice.h"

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

}  // namespace
