// The block reader against real files made by the ffmpeg program, judged by
// that program's own decode and by the tone the files hold.
#include <gtest/gtest.h>

#include <cmath>

#include "support/audio_file_fixture.h"
#include "sources/file_block_reader.h"

namespace {

using audio_fixture::measure_tone;

struct Format {
  const char* name;
  const char* extension;
  int rate;
  int channels;
  std::vector<std::string> encoder;
  bool lossless_at_output_rate;  // every sample known exactly
  int64_t frame_tolerance;       // against the expected length
};

const std::vector<Format>& formats() {
  static const std::vector<Format> table = {
      {"wav_s16_stereo_44100", ".wav", 44100, 2, {"-c:a", "pcm_s16le"}, true, 0},
      {"wav_s16_mono_48000", ".wav", 48000, 1, {"-c:a", "pcm_s16le"}, false, 4},
      {"wav_f32_stereo_48000", ".wav", 48000, 2, {"-c:a", "pcm_f32le"}, false, 4},
      {"wav_s24_mono_22050", ".wav", 22050, 1, {"-c:a", "pcm_s24le"}, false, 4},
      {"flac_stereo_44100", ".flac", 44100, 2, {"-c:a", "flac"}, true, 0},
      {"mp3_stereo_44100", ".mp3", 44100, 2, {"-c:a", "libmp3lame", "-b:a", "192k"}, false, 2048},
      {"vorbis_stereo_44100", ".ogg", 44100, 2, {"-c:a", "libvorbis", "-q:a", "6"}, false, 2048},
      {"opus_stereo_48000", ".opus", 48000, 2, {"-c:a", "libopus", "-b:a", "160k"}, false, 2048},
      {"aac_m4a_stereo_44100", ".m4a", 44100, 2, {"-c:a", "aac", "-b:a", "192k"}, false, 2048},
  };
  return table;
}

struct Decoded {
  std::vector<int16_t> pcm;
  std::string backend;
  std::string log;
  bool opened = false;
};

Decoded decode_with_reader(const std::string& path, uint64_t start_frame, bool force_pipe) {
  duv_test::ScopedEnv force("DUVURAV_WIP016E_FORCE_FFMPEG_PIPE", force_pipe ? "on" : nullptr);
  Decoded out;
  FileBlockReader reader;
  out.opened = open_file_block_reader(reader, path, start_frame, out.log);
  out.backend = reader.backend;
  std::vector<int16_t> block;
  while (fill_file_block(reader, 5632, block, out.log)) out.pcm.insert(out.pcm.end(), block.begin(), block.end());
  EXPECT_TRUE(file_block_reader_at_end(reader));
  close_file_block_reader(reader);
  return out;
}

class FileFormats : public testing::TestWithParam<Format> {
 protected:
  duv_test::ScopedTempCwd dir_;
};

std::string make_file(const Format& f, double seconds) {
  const std::string path = std::string(f.name) + f.extension;
  EXPECT_TRUE(audio_fixture::make_tone_file(path, seconds, f.rate, f.channels, f.encoder)) << f.name;
  return path;
}

void expect_tone(const std::vector<int16_t>& pcm, const Format& f, const char* backend) {
  // A mono file reaches both sides at its own level.
  const double left = 0.5;
  const double right = f.channels == 1 ? 0.5 : 0.25;
  // Skip the edges, where codec delay and priming shape the signal.
  const size_t frames = pcm.size() / 2;
  ASSERT_GT(frames, 8820u) << backend;
  const auto l = measure_tone(pcm, 0, 4410, frames - 8820);
  const auto r = measure_tone(pcm, 1, 4410, frames - 8820);
  EXPECT_NEAR(l.amplitude, left, left * 0.03) << backend;
  EXPECT_NEAR(r.amplitude, right, right * 0.03) << backend;
  EXPECT_GT(l.energy_share, 0.97) << backend;
  EXPECT_GT(r.energy_share, 0.97) << backend;
}

TEST_P(FileFormats, BothBackEndsDecodeTheToneAtFullLengthAndAgreeWithTheProgram) {
  const Format& f = GetParam();
  const std::string path = make_file(f, 2.0);
  const std::vector<int16_t> judge = audio_fixture::ffmpeg_cli_decode(path);
  const Decoded in_process = decode_with_reader(path, 0, false);
  const Decoded piped = decode_with_reader(path, 0, true);
  ASSERT_TRUE(in_process.opened && piped.opened);
  EXPECT_EQ(in_process.backend, kBackendMediaReader);
  EXPECT_EQ(piped.backend, kBackendFfmpegPipe);
  for (const Decoded* d : {&in_process, &piped}) {
    EXPECT_LE(std::llabs(static_cast<long long>(d->pcm.size() / 2) - 88200), f.frame_tolerance) << d->backend;
    expect_tone(d->pcm, f, d->backend.c_str());
  }
  EXPECT_LE(std::llabs(static_cast<long long>(in_process.pcm.size()) - static_cast<long long>(judge.size())), 8);
  if (f.lossless_at_output_rate) {
    EXPECT_EQ(in_process.pcm, judge);
    EXPECT_EQ(piped.pcm, judge);
  }
}

// Phase of the tone (in samples) where a decode from start_frame begins,
// against the same place in the decode from the beginning.
double phase_lag_samples(const std::vector<int16_t>& full, const std::vector<int16_t>& sought, size_t start_frame) {
  const double w = 2.0 * M_PI * 1000.0 / 44100.0;
  double d = measure_tone(sought, 0, 0, 4410).phase - measure_tone(full, 0, start_frame, 4410).phase;
  d = std::remainder(d, 2.0 * M_PI);
  return d / w;
}

TEST_P(FileFormats, AStartFrameSeeksAccuratelyAndTheToneContinuesInPhase) {
  const Format& f = GetParam();
  const std::string path = make_file(f, 3.0);
  constexpr uint64_t kStart = 66161;  // 1.5 s and 11 frames: a phase the file's start does not have
  const Decoded full = decode_with_reader(path, 0, false);
  for (const bool pipe : {false, true}) {
    const Decoded sought = decode_with_reader(path, kStart, pipe);
    ASSERT_TRUE(sought.opened);
    const int64_t expected = static_cast<int64_t>(full.pcm.size() / 2) - static_cast<int64_t>(kStart);
    // The program's own seek is to the millisecond (its start time has three decimals).
    const int64_t slack = pipe ? 45 : 2;
    EXPECT_LE(std::llabs(static_cast<int64_t>(sought.pcm.size() / 2) - expected), slack + f.frame_tolerance / 4)
        << sought.backend;
    const double lag = phase_lag_samples(full.pcm, sought.pcm, pipe ? 66150 : kStart);
    // The in-process seek is exact to one sample of the file's own rate.
    const double in_process_limit = std::max(1.0, 44100.0 / f.rate) + 0.01;
    EXPECT_LE(std::fabs(lag), pipe ? 1.5 : in_process_limit) << sought.backend << " lag " << lag;
    if (!pipe && f.lossless_at_output_rate) {
      ASSERT_GE(full.pcm.size(), 2 * kStart + sought.pcm.size());
      EXPECT_TRUE(std::equal(sought.pcm.begin(), sought.pcm.end(), full.pcm.begin() + 2 * kStart));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RealFiles, FileFormats, testing::ValuesIn(formats()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
