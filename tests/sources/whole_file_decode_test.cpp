// The whole-file decode: its path check, the program, the WAV helper and the
// bound on what it holds, each with the line it writes.
#include <gtest/gtest.h>

#include "support/audio_file_fixture.h"
#include "sources/wav_pcm16_reader.h"
#include "sources/whole_file_decode.h"

namespace {

using audio_fixture::measure_tone;

// Runs audio_preflight_decode on small files in a temporary working directory and compares both
// the samples and the exact log text, so a changed word in a message fails here. The expected
// order is path check, direct read of a 44.1 kHz stereo PCM16 WAV, then the ffmpeg program, then
// the WAV helper with conversion. Which of these answers is steered through PATH: the real
// program, an empty folder, or a fake script. Files made by ffmpeg must therefore exist before
// PATH is changed.
constexpr const char* kHint = ". For MP3/FLAC/AAC/M4A/OGG, install ffmpeg.exe and put it on PATH.\n";
constexpr const char* kProgramFailed =
    "FFmpeg decode failed or returned no PCM. Check that ffmpeg.exe is on PATH and that the file is decodable.\n";
constexpr const char* kProgramMissing =
    "FFmpeg decode unavailable: ffmpeg executable not found or pipe could not open.\n";

// A RIFF/WAVE file from chunks given as (identifier, body) pairs.
std::vector<uint8_t> riff(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& chunks) {
  // The RIFF size stays 0 here; cases built this way are still expected to decode, so the reader
  // must not depend on it.
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const auto& [id, body] : chunks) {
    out.insert(out.end(), id.begin(), id.end());
    const uint32_t size = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    // The pad byte is not counted in the size: a 3-byte body is written with size 3 but takes 4
    // bytes, and a reader has to skip the extra one to find the next chunk.
    if (body.size() % 2 != 0) out.push_back(0);
  }
  return out;
}

// Fills the 16-byte fmt body in little-endian order. The byte rate at 8 and the block alignment at
// 12 stay 0, so the decoding cases also require that the reader does without them.
std::vector<uint8_t> fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  std::vector<uint8_t> b(16, 0);
  const auto put = [&](size_t at, uint32_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, tag, 2);
  put(2, channels, 2);
  put(4, rate, 4);
  put(14, bits, 2);
  return b;
}

// Little-endian 1, 2, 3 and -1, which is two stereo frames.
const std::vector<uint8_t> kFourSamples = {1, 0, 2, 0, 3, 0, 0xff, 0xff};

class WholeFileDecode : public testing::Test {
 protected:
  // The program is out of reach, so only the WAV helper can decode.
  void hide_program() {
    // Calling this again is fine: create_directory returns false for a folder that is already
    // there and does not throw.
    std::filesystem::create_directory("empty_bin");
    no_program_.emplace("PATH", (dir_.path() / "empty_bin").c_str());
  }
  // Declared before no_program_, so it is destroyed after it: the PATH override ends while the
  // folder it names still exists.
  duv_test::ScopedTempCwd dir_;
  std::optional<duv_test::ScopedEnv> no_program_;
};

TEST_F(WholeFileDecode, TheWavHelperReadsChunksInAnyOrderAndRefusesWhatItCannot) {
  hide_program();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;  // empty: decodes kFourSamples
  };
  std::vector<uint8_t> runs_past_end = riff({{"fmt ", fmt_body(1, 2, 44100, 16)}, {"data", kFourSamples}});
  // The data chunk comes last, so its size field starts 12 bytes from the end: 4 size bytes and 8
  // body bytes. Only the low byte needs changing.
  runs_past_end[runs_past_end.size() - 12] = 64;  // data size 64, the body holds 8
  std::vector<uint8_t> huge_chunk = riff({{"fmt ", fmt_body(1, 2, 44100, 16)}, {"LIST", {1, 2, 3, 4}}, {"data", kFourSamples}});
  // The LIST identifier starts at 12 + 8 + 16 = 36 and its size at 40. Added to the body's offset
  // 44 in 32 bits, 0xffffffff would wrap to 43 and send the reader backwards.
  for (int i = 0; i < 4; ++i) huge_chunk[40 + static_cast<size_t>(i)] = 0xff;  // LIST size 0xffffffff
  std::vector<uint8_t> short_riff = riff({{"fmt ", fmt_body(1, 2, 44100, 16)}});
  // The header and fmt chunk take 36 bytes, so this grows the file with zeros to 43, one byte
  // short of a 44-byte header with fmt and data. It is refused although its RIFF and WAVE marks
  // are intact.
  short_riff.resize(43);
  const std::vector<Case> cases = {
      {"fmt_then_data", riff({{"fmt ", fmt_body(1, 2, 44100, 16)}, {"data", kFourSamples}}), ""},
      {"data_before_fmt", riff({{"data", kFourSamples}, {"fmt ", fmt_body(1, 2, 44100, 16)}}), ""},
      {"odd_chunk_padded", riff({{"LIST", {9, 9, 9}}, {"fmt ", fmt_body(1, 2, 44100, 16)}, {"data", kFourSamples}}), ""},
      {"data_runs_past_end", runs_past_end, "missing fmt or data chunk"},
      {"chunk_size_near_4_gib", huge_chunk, "missing fmt or data chunk"},
      {"43_bytes", short_riff, "not RIFF/WAVE"},
      {"float", riff({{"fmt ", fmt_body(3, 2, 44100, 32)}, {"data", kFourSamples}}), "only PCM16 supported by this helper"},
      {"extensible", riff({{"fmt ", fmt_body(0xfffe, 2, 44100, 16)}, {"data", kFourSamples}}),
       "only PCM16 supported by this helper"},
  };
  for (const Case& c : cases) {
    audio_fixture::write_bytes("case.wav", c.bytes);
    const WavPcm16Data wav = read_wav_pcm16_file("case.wav", 1 << 20);
    EXPECT_EQ(wav.error, c.error) << c.name;
    std::string log;
    const PreflightDecode decoded = audio_preflight_decode("case.wav", log);
    if (c.error.empty()) {
      // 44.1 kHz stereo is the output format: read directly, no program asked.
      EXPECT_EQ(decoded.samples, (std::vector<int16_t>{1, 2, 3, -1})) << c.name;
      EXPECT_EQ(log, "Read 44.1 kHz stereo PCM16 WAV directly: frames=2\n") << c.name;
    } else {
      EXPECT_TRUE(decoded.samples.empty()) << c.name;
      // The program's line comes first, which shows it was tried before the helper; the hint
      // follows the helper's own reason.
      EXPECT_EQ(log, std::string(kProgramMissing) + "WAV PCM16 fallback could not decode file: " + c.error + kHint)
          << c.name;
    }
  }
  // Asked of the reader itself, since audio_preflight_decode stops at its path check for a missing
  // file.
  EXPECT_EQ(read_wav_pcm16_file("missing.wav", 1 << 20).error, "open failed");
  // An empty data chunk is a WAV without samples, not a fault.
  audio_fixture::write_bytes("case.wav", riff({{"fmt ", fmt_body(1, 2, 44100, 16)}, {"data", {}}}));
  const WavPcm16Data empty = read_wav_pcm16_file("case.wav", 1 << 20);
  // No samples goes with no error here, so a caller has to look at the error to tell an empty WAV
  // from a failed read.
  EXPECT_EQ(empty.error, "");
  EXPECT_TRUE(empty.samples.empty());
}

TEST_F(WholeFileDecode, ThePathCheckComesFirst) {
  std::filesystem::create_directory("folder.wav");
  audio_fixture::write_bytes("empty.wav", {});
  audio_fixture::write_bytes("song.wav", {'R', 'I', 'F', 'F'});
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"folder.wav", "path is not a regular file"},
      {"empty.wav", "empty audio file"},
      {"missing.wav", "file does not exist"},
      // A file where a folder should be: the system's cause, not a missing file.
      {"song.wav/x", "Not a directory"},
  };
  for (const auto& [path, reason] : cases) {
    std::string log;
    EXPECT_TRUE(audio_preflight_decode(path, log).samples.empty()) << path;
    // Comparing the whole log shows that neither the program nor the helper ran on to add a line.
    EXPECT_EQ(log, std::string("Audio preflight failed: ") + reason + "\n") << path;
  }
}

TEST_F(WholeFileDecode, TheProgramDecodesCompressedFilesToTheTone) {
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.flac", 1.0, 48000, 2, {"-c:a", "flac"}));
  std::string log;
  const PreflightDecode decoded = audio_preflight_decode("tone.flac", log);
  EXPECT_EQ(decoded.samples, audio_fixture::ffmpeg_cli_decode("tone.flac"));
  EXPECT_EQ(log, "Decoded audio with FFmpeg to 44.1 kHz stereo PCM16: frames=" +
                     std::to_string(decoded.samples.size() / 2) + "\n");
  // Two empty decodes would also be equal above; an empty one measures 0 here and fails.
  EXPECT_NEAR(measure_tone(decoded.samples, 0).amplitude, 0.5, 0.01);
}

// Without the program a WAV that is not 44.1 kHz stereo is converted, so it
// neither plays at the wrong speed nor with the wrong layout.
TEST_F(WholeFileDecode, TheWavHelperConvertsOtherRatesAndLayouts) {
  struct Case {
    const char* name;
    int rate;
    int channels;
    double left;
    double right;
  };
  const std::vector<Case> cases = {
      {"mono_22050", 22050, 1, 0.5, 0.5},
      {"mono_44100", 44100, 1, 0.5, 0.5},
      {"stereo_48000", 48000, 2, 0.5, 0.25},
  };
  for (const Case& c : cases) {
    const std::string path = std::string(c.name) + ".wav";
    ASSERT_TRUE(audio_fixture::make_tone_file(path, 1.0, c.rate, c.channels, {"-c:a", "pcm_s16le"}));
    // Hidden only after the file is made, because make_tone_file needs the real program; the reset
    // below brings it back for the next case.
    hide_program();
    std::string log;
    const PreflightDecode decoded = audio_preflight_decode(path, log);
    no_program_.reset();
    // One second must give about 44100 frames. Left unconverted, the 48 kHz file would give 48000,
    // far outside the tolerance of 64.
    EXPECT_NEAR(static_cast<double>(decoded.samples.size() / 2), 44100.0, 64.0) << c.name;
    // Skips the first 441 frames (10 ms) and stops at 43441, keeping the conversion's edges out.
    // The measurement looks only at 1 kHz, so a 48 kHz tone played unconverted, at about 919 Hz,
    // would nearly vanish.
    EXPECT_NEAR(measure_tone(decoded.samples, 0, 441, 43000).amplitude, c.left, 0.01) << c.name;
    EXPECT_NEAR(measure_tone(decoded.samples, 1, 441, 43000).amplitude, c.right, 0.01) << c.name;
    EXPECT_EQ(log, std::string(kProgramMissing) + "Decoded WAV PCM16 helper and converted it from " +
                       std::to_string(c.rate) + " Hz " + std::to_string(c.channels) +
                       "-channel to 44.1 kHz stereo PCM16, so it plays at its own speed.\n")
        << c.name;
  }
}

TEST_F(WholeFileDecode, AProgramThatWritesAudioButExitsWithOneHasFailed) {
  // 48 kHz, so that the file needs the program and the helper converts it.
  ASSERT_TRUE(audio_fixture::make_tone_file("tone.wav", 0.5, 48000, 2, {"-c:a", "pcm_s16le"}));
  // PATH holds only the fake's folder, hence the full path to head. 176400 bytes are 44100 stereo
  // frames, twice what the half-second file yields, so the noise cannot pass for the helper's
  // result.
  const audio_fixture::ScopedFakeFfmpeg failing_decoder("/usr/bin/head -c 176400 /dev/urandom\nexit 1");
  std::vector<int16_t> samples;
  std::string log;
  EXPECT_EQ(ffmpeg_decode_to_pcm16("tone.wav", 1 << 20, samples, log), FfmpegDecodeResult::Failed);
  // The audio written before the bad exit must be dropped, not handed on.
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(log, kProgramFailed);
  log.clear();
  const PreflightDecode decoded = audio_preflight_decode("tone.wav", log);
  EXPECT_NEAR(static_cast<double>(decoded.samples.size() / 2), 22050.0, 64.0);
  EXPECT_EQ(log, std::string(kProgramFailed) +
                     "Decoded WAV PCM16 helper and converted it from 48000 Hz 2-channel to 44.1 kHz stereo PCM16, so it "
                     "plays at its own speed.\n");
  EXPECT_EQ(audio_fixture::zombie_children(), 0);
}

TEST_F(WholeFileDecode, AFileLongerThanTheLimitIsRefusedNotHeld) {
  ASSERT_TRUE(audio_fixture::make_tone_file("long.flac", 3.0, 44100, 2, {"-c:a", "flac"}));
  ASSERT_TRUE(audio_fixture::make_tone_file("long.wav", 3.0, 44100, 2, {"-c:a", "pcm_s16le"}));
  // One second of frames, against files of three seconds (132300 frames).
  duv_test::ScopedEnv limit(kWholeFileMaxFramesSetting, "44100");
  const std::string refused =
      "Audio preflight refused: the decoded file exceeds DUVURAV_WHOLE_FILE_DECODE_MAX_FRAMES=44100 frames; it is "
      "not held in memory whole.\n";
  std::string log;
  PreflightDecode decoded = audio_preflight_decode("long.flac", log);
  EXPECT_TRUE(decoded.too_long);
  EXPECT_TRUE(decoded.samples.empty());
  EXPECT_EQ(log, refused);
  // A program cut off at the limit must still be waited for.
  EXPECT_EQ(audio_fixture::zombie_children(), 0);
  // The WAV is in the output format, so the limit has to hold on the direct read as well.
  hide_program();
  log.clear();
  decoded = audio_preflight_decode("long.wav", log);
  EXPECT_TRUE(decoded.too_long);
  EXPECT_EQ(log, refused);
}

// A WAV in the output format plays as its own bytes without the program
// (here one that would only fail); any other WAV, a float one, a mono one or
// one at another rate, still goes to the program first.
TEST_F(WholeFileDecode, AWavInTheOutputFormatIsReadWithoutTheProgram) {
  ASSERT_TRUE(audio_fixture::make_tone_file("plain.wav", 0.5, 44100, 2, {"-c:a", "pcm_s16le"}));
  ASSERT_TRUE(audio_fixture::make_tone_file("mono.wav", 0.5, 44100, 1, {"-c:a", "pcm_s16le"}));
  ASSERT_TRUE(audio_fixture::make_tone_file("float.wav", 0.5, 44100, 2, {"-c:a", "pcm_f32le"}));
  // Decoded by the real program before the fake takes over PATH.
  const std::vector<int16_t> expected = audio_fixture::ffmpeg_cli_decode("plain.wav");
  const audio_fixture::ScopedFakeFfmpeg failing_decoder("exit 1");
  std::string log;
  const PreflightDecode decoded = audio_preflight_decode("plain.wav", log);
  EXPECT_EQ(decoded.samples, expected);
  EXPECT_EQ(log, "Read 44.1 kHz stereo PCM16 WAV directly: frames=22050\n");
  for (const char* other : {"mono.wav", "float.wav"}) {
    log.clear();
    (void)audio_preflight_decode(other, log);
    // Only the start is compared, because the helper's line after it differs: it can convert the
    // mono file but refuses the float one.
    EXPECT_EQ(log.rfind(kProgramFailed, 0), 0u) << other << ": " << log;
  }
}

}  // namespace
