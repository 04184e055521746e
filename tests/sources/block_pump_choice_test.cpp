// Which route a file takes, and the numeric setting reader of the file pumps.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "support/audio_file_fixture.h"
#include "sources/block_pump_choice.h"
#include "sources/mp4_movie_duration.h"
#include "support/mp4_box_bytes.h"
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
  // A file whose headers are not an audio file's keeps the whole-file route.
  audio_fixture::write_bytes("noise.m4b", std::vector<uint8_t>(200000, 0x55));
  EXPECT_FALSE(use_media_foundation_block_pump("noise.m4b"));
}

using namespace mp4_bytes;

using audio_fixture::put_le;

// An audiobook's headers: the file type, `free_boxes` empty boxes, then the
// movie box with `user_data_bytes` of user data before the movie header.
Bytes audiobook_headers(uint32_t milliseconds, size_t free_boxes, size_t user_data_bytes) {
  const Bytes user_data = user_data_bytes != 0 ? box("udta", Bytes(user_data_bytes, 0)) : Bytes{};
  return ftyp() + repeated(header("free", 8), free_boxes) + moov(user_data + mvhd(0, 1000, milliseconds));
}

// An RF64 file of 16-bit mono at 44100 Hz whose "ds64" chunk declares
// `data_bytes` of audio. 2^63 bytes are 2^62 frames, which times 44100 is a
// multiple of 2^64: in 64 bits, nothing.
Bytes rf64_mono_headers(uint64_t data_bytes) {
  Bytes file = {'R', 'F', '6', '4', 0xff, 0xff, 0xff, 0xff, 'W', 'A', 'V', 'E', 'd', 's', '6', '4', 28, 0, 0, 0};
  for (const uint64_t value : {uint64_t{0}, data_bytes, uint64_t{0}}) put_le(file, value, 8);
  put_le(file, 0, 4);  // an empty table of other chunks' sizes
  file = file + Bytes{'f', 'm', 't', ' ', 16, 0, 0, 0};
  put_le(file, 1, 2);  // PCM
  put_le(file, 1, 2);  // mono
  put_le(file, 44100, 4);
  put_le(file, 88200, 4);
  put_le(file, 2, 2);  // a frame's bytes
  put_le(file, 16, 2);
  return file + Bytes{'d', 'a', 't', 'a', 0xff, 0xff, 0xff, 0xff} + Bytes(4096, 0);
}

// Headers alone (no decoder runs): an audiobook of three hours goes to the
// pump wherever its movie header lies, and an RF64 file whose declared size
// made the frame count wrap to nothing, too. Before, the header past the 32nd
// box or the first 4 KiB of the movie box read as 0 s long, and the wrapped
// count as 0 frames: both were decoded whole up to the limit and started again.
TEST(BlockPumpChoice, ALongFileTakesThePumpFromItsHeadersAlone) {
  duv_test::ScopedTempCwd dir;
  const duv_test::ScopedEnv limit(kWholeFileMaxFramesSetting, "44100");
  struct Case {
    const char* name;
    const char* extension;
    Bytes headers;
    bool pump;
  };
  const std::vector<Case> cases = {
      {"two_seconds", ".m4b", audiobook_headers(2000, 0, 0), true},
      {"half_a_second", ".m4b", audiobook_headers(500, 0, 0), false},
      {"three_hours_behind_40_boxes", ".m4b", audiobook_headers(3 * 3600 * 1000, 40, 0), true},
      {"three_hours_behind_8_kib_of_user_data", ".m4b", audiobook_headers(3 * 3600 * 1000, 0, 8192), true},
      {"movie_header_missing", ".m4b", ftyp() + moov({}), true},
      {"movie_header_says_0_s", ".m4b", audiobook_headers(0, 0, 0), true},
      {"rf64_of_2_to_the_63_bytes", ".wav", rf64_mono_headers(uint64_t{1} << 63), true},
      {"rf64_of_half_a_second", ".wav", rf64_mono_headers(44100), false},
  };
  for (const Case& c : cases) {
    const std::string path = std::string(c.name) + c.extension;
    audio_fixture::write_bytes(path, c.headers);
    EXPECT_EQ(use_media_foundation_block_pump(path), c.pump) << c.name;
  }
}

// Files whose headers do not say how long they are, or say 0 s, as ffmpeg
// writes them: a fragmented MP4 (an empty movie box, then the fragments; its
// movie header says 0), a WAV written through a pipe. Their length is
// unknown, so they take the pump like a long file, however short they are.
// Before, 0 s read as a known length: a fragmented audiobook of an hour was
// decoded whole up to the limit (1.5 s and 530 MB before its first block),
// found too long and started again on the pump.
TEST(BlockPumpChoice, AFileThatSaysNoLengthOrZeroTakesThePump) {
  duv_test::ScopedTempCwd dir;
  const duv_test::ScopedEnv limit(kWholeFileMaxFramesSetting, "44100");
  const std::vector<std::string> fragmented = {"-c:a", "aac", "-movflags", "frag_keyframe+empty_moov", "-f", "mp4"};
  const std::vector<std::string> pcm = {"-c:a", "pcm_s16le", "-f", "wav"};
  enum class Written { ToTheFile, ThroughAPipe, ThroughAPipeSizes0 };
  struct Case {
    const char* name;
    const char* extension;
    double seconds;
    std::vector<std::string> encoder;
    Written written;
    bool pump;
  };
  const std::vector<Case> cases = {
      {"fragmented_m4b_short", ".m4b", 0.5, fragmented, Written::ToTheFile, true},
      {"fragmented_m4b_long", ".m4b", 2.0, fragmented, Written::ToTheFile, true},
      {"fragmented_m4b_through_a_pipe", ".m4b", 0.5, fragmented, Written::ThroughAPipe, true},
      // Without the empty movie box, the movie header times the first fragment alone (0.2 s).
      {"fragmented_m4b_first_fragment_in_the_movie_box", ".m4b", 2.0,
       {"-c:a", "aac", "-movflags", "frag_keyframe", "-frag_duration", "200000", "-f", "mp4"}, Written::ToTheFile,
       true},
      {"riff_sizes_0_short", ".wav", 0.5, pcm, Written::ThroughAPipeSizes0, true},
      {"riff_sizes_0_long", ".wav", 2.0, pcm, Written::ThroughAPipeSizes0, true},
      // ffmpeg's RF64 through a pipe: the "ds64" chunk's sizes stay 0.
      {"rf64_through_a_pipe", ".wav", 0.5, {"-c:a", "pcm_s16le", "-rf64", "always", "-f", "wav"},
       Written::ThroughAPipe, true},
      // ffmpeg's RIFF through a pipe says the most a size holds: 4 GiB.
      {"riff_through_a_pipe", ".wav", 0.5, pcm, Written::ThroughAPipe, true},
      {"ordinary_m4b_short", ".m4b", 0.5, {"-c:a", "aac", "-f", "mp4"}, Written::ToTheFile, false},
      {"ordinary_m4b_long", ".m4b", 2.0, {"-c:a", "aac", "-f", "mp4"}, Written::ToTheFile, true},
      {"ordinary_wav_short", ".wav", 0.5, pcm, Written::ToTheFile, false},
      {"ordinary_wav_long", ".wav", 2.0, pcm, Written::ToTheFile, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(c.name) + c.extension;
    if (c.written == Written::ToTheFile) {
      ASSERT_TRUE(audio_fixture::make_tone_file(path, c.seconds, 44100, 2, c.encoder));
    } else {
      ASSERT_TRUE(audio_fixture::make_tone_file_through_pipe(path, c.seconds, 44100, 2, c.encoder));
    }
    if (c.written == Written::ThroughAPipeSizes0) {
      ASSERT_TRUE(audio_fixture::zero_riff_sizes(path));
    }
    EXPECT_EQ(use_media_foundation_block_pump(path), c.pump);
  }
  EXPECT_FALSE(read_mp4_movie_duration("fragmented_m4b_long.m4b").duration_known);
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
  // The same file with 40 boxes of another program's before its movie box:
  // the audio's offsets stay as they were, so it still plays whole.
  std::ifstream in("end.m4a", std::ios::binary);
  Bytes made((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t moov_at = 0;
  while (moov_at + 8 <= made.size() && std::memcmp(made.data() + moov_at + 4, "moov", 4) != 0) {
    const uint32_t size =
        uint32_t{made[moov_at]} << 24 | made[moov_at + 1] << 16 | made[moov_at + 2] << 8 | made[moov_at + 3];
    ASSERT_GE(size, 8u) << "at " << moov_at;
    moov_at += size;
  }
  ASSERT_LT(moov_at + 8, made.size());
  const Bytes padding = repeated(box("free", Bytes(16, 0)), 40);
  made.insert(made.begin() + static_cast<std::ptrdiff_t>(moov_at), padding.begin(), padding.end());
  audio_fixture::write_bytes("behind_40_boxes.m4a", made);
  EXPECT_NEAR(static_cast<double>(read_mp4_movie_duration("behind_40_boxes.m4a").duration_hns) / 1e7, 2.5, 0.1);
  EXPECT_NEAR(static_cast<double>(audio_fixture::ffmpeg_cli_decode("behind_40_boxes.m4a").size()) / 2 / 44100, 2.5, 0.1)
      << "the decoder's own reading";
  audio_fixture::write_bytes("box.m4a", {0, 0, 0, 8, 'f', 'r', 'e', 'e'});
  EXPECT_FALSE(read_mp4_movie_duration("box.m4a").is_mp4);
  audio_fixture::write_bytes("bare.m4a", {0, 0, 0, 8, 'f', 't', 'y', 'p', 0, 0, 0, 0, 'm', 'o', 'o', 'v'});
  EXPECT_EQ(read_mp4_movie_duration("bare.m4a").duration_hns, 0u);
}

}  // namespace
