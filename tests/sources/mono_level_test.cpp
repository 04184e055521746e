// One rule for a mono file on every way a file is decoded: the signal goes to
// both sides at its own level (0 dB each side), as a mono file sounds from
// stereo speakers when played locally. The files hold a 1 kHz tone at 0.5 of
// full scale, made by the ffmpeg program; each side must carry it at 0.5.
// A WAV whose format chunk lies past the first megabyte (behind a large
// chunk) is told as mono all the same.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "support/audio_file_fixture.h"
#include "sources/file_block_reader.h"
#include "sources/whole_file_decode.h"

namespace {

using audio_fixture::measure_tone;

enum class Route { InProcessBlocks, ProgramBlocks, ProgramWhole, WavHelperWhole };

struct Case {
  const char* name;
  Route route;
  const char* file;
  std::vector<std::string> encoder;
  bool format_past_first_mib = false;
};

void put_le32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
}

// Puts a 1.5 MiB padding chunk in front of the WAV's own chunks.
void move_format_past_first_mib(const std::string& path) {
  std::string bytes = duv_test::read_file_text(path);
  std::string padding = "JUNK" + std::string(4, '\0') + std::string(3 << 19, '\0');
  put_le32(padding, 4, 3 << 19);
  bytes.insert(12, padding);
  put_le32(bytes, 4, static_cast<uint32_t>(bytes.size() - 8));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<int16_t> decode_blocks(const std::string& path, bool force_pipe, std::string& log) {
  const duv_test::ScopedEnv force("DUVURAV_WIP016E_FORCE_FFMPEG_PIPE", force_pipe ? "on" : nullptr);
  FileBlockReader reader;
  std::vector<int16_t> pcm, block;
  if (!open_file_block_reader(reader, path, 0, log)) return pcm;
  while (fill_file_block(reader, 5632, block, log)) pcm.insert(pcm.end(), block.begin(), block.end());
  return pcm;
}

std::vector<int16_t> decode(const Case& c, const std::filesystem::path& dir, std::string& log) {
  switch (c.route) {
    case Route::InProcessBlocks: return decode_blocks(c.file, false, log);
    case Route::ProgramBlocks: return decode_blocks(c.file, true, log);
    case Route::ProgramWhole: return audio_preflight_decode(c.file, log).samples;
    case Route::WavHelperWhole: {
      std::filesystem::create_directories(dir / "empty_bin");
      const duv_test::ScopedEnv no_program("PATH", (dir / "empty_bin").c_str());
      return audio_preflight_decode(c.file, log).samples;
    }
  }
  return {};
}

TEST(MonoLevel, EveryRoutePlaysAMonoFileOnBothSidesAtItsOwnLevel) {
  const duv_test::ScopedTempCwd dir;
  const std::vector<Case> cases = {
      {"in_process_blocks_flac", Route::InProcessBlocks, "mono.flac", {"-c:a", "flac"}},
      {"in_process_blocks_wav_48000", Route::InProcessBlocks, "mono_48000.wav", {"-c:a", "pcm_s16le", "-ar", "48000"}},
      {"program_blocks_flac", Route::ProgramBlocks, "mono.flac", {"-c:a", "flac"}},
      {"program_whole_wav", Route::ProgramWhole, "mono.wav", {"-c:a", "pcm_s16le"}},
      {"program_whole_m4a", Route::ProgramWhole, "mono.m4a", {"-c:a", "aac", "-b:a", "128k"}},
      {"wav_helper_whole_22050", Route::WavHelperWhole, "mono_22050.wav", {"-c:a", "pcm_s16le", "-ar", "22050"}},
      {"wav_helper_whole_44100", Route::WavHelperWhole, "mono.wav", {"-c:a", "pcm_s16le"}},
      {"program_whole_wav_format_past_first_mib", Route::ProgramWhole, "mono_far.wav", {"-c:a", "pcm_s16le"}, true},
      {"program_blocks_wav_format_past_first_mib", Route::ProgramBlocks, "mono_far.wav", {"-c:a", "pcm_s16le"}, true},
  };
  for (const Case& c : cases) {
    if (!std::filesystem::exists(c.file)) {
      ASSERT_TRUE(audio_fixture::make_tone_file(c.file, 1.0, 44100, 1, c.encoder)) << c.name;
      if (c.format_past_first_mib) move_format_past_first_mib(c.file);
    }
    std::string log;
    const std::vector<int16_t> pcm = decode(c, dir.path(), log);
    ASSERT_GT(pcm.size(), 2u * 35280u) << c.name << ": " << log;
    // Away from the edges, where codec delay and priming shape the signal.
    const auto left = measure_tone(pcm, 0, 4410, 26460);
    const auto right = measure_tone(pcm, 1, 4410, 26460);
    EXPECT_NEAR(left.amplitude, 0.5, 0.015) << c.name << ": " << log;
    EXPECT_NEAR(right.amplitude, 0.5, 0.015) << c.name << ": " << log;
    EXPECT_GT(left.energy_share, 0.97) << c.name;
  }
}

}  // namespace
