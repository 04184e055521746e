#include "pipeline/sinc_interpolator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct KernelCase {
  const char* name;
  double tone_hz;
  double step;  // input frames per output frame
};

class SincKernelTest : public testing::TestWithParam<KernelCase> {};

// Read at a fixed fractional step, a quantised tone must come out as the
// ideal tone at the read positions: everything else (images, kernel error,
// both roundings to 16 bits) stays below -90 dB of full scale.
TEST_P(SincKernelTest, ErrorAgainstTheIdealToneStaysBelowMinus90Dbfs) {
  const KernelCase& p = GetParam();
  constexpr double kRate = 44100.0;
  constexpr double kAmplitude = 0.5;
  constexpr uint64_t kFrames = 40000;
  const auto window_frames = static_cast<uint64_t>(kFrames * p.step) + 2 * kSincHalfTaps + 2;
  std::vector<int16_t> window(2 * window_frames);
  const auto ideal = [&](double position) { return kAmplitude * std::sin(2.0 * M_PI * p.tone_hz * position / kRate); };
  for (uint64_t i = 0; i < window_frames; ++i) {
    window[2 * i] = static_cast<int16_t>(std::lround(32767.0 * ideal(static_cast<double>(i))));
    window[2 * i + 1] = static_cast<int16_t>(-window[2 * i]);
  }
  const double first = static_cast<double>(kSincHalfTaps - 1) + 0.37;
  std::vector<int16_t> out(2 * kFrames);
  read_stereo_sinc(window, first, p.step, kFrames, out.data());
  double error_power = 0.0;
  for (uint64_t k = 0; k < kFrames; ++k) {
    const double expected = ideal(first + static_cast<double>(k) * p.step);
    const double error = out[2 * k] / 32767.0 - expected;
    error_power += error * error;
    ASSERT_EQ(out[2 * k + 1], -out[2 * k]) << k;
  }
  const double error_dbfs = 10.0 * std::log10(error_power / kFrames / 0.5);
  EXPECT_LT(error_dbfs, -90.0);
}

INSTANTIATE_TEST_SUITE_P(
    Ratios, SincKernelTest,
    testing::Values(KernelCase{"tone_1k_exact", 1000.0, 1.0}, KernelCase{"tone_1k_100ppm_fast", 1000.0, 1.0001},
                    KernelCase{"tone_1k_recovery_slow", 1000.0, 0.995},
                    KernelCase{"tone_1k_emergency_slow", 1000.0, 0.99},
                    KernelCase{"tone_1k_band_edge_fast", 1000.0, 1.002},
                    KernelCase{"tone_10k_300ppm_slow", 10000.0, 0.9997},
                    KernelCase{"tone_17k_200ppm_fast", 17000.0, 1.0002},
                    KernelCase{"tone_19k_device_clock", 19000.0, 1.00001}),
    [](const testing::TestParamInfo<KernelCase>& info) { return std::string(info.param.name); });

// At ratio 1 and a whole-frame position every tap but one is zero: the
// frames come out as they went in.
TEST(SincKernel, WholeFramePositionsAtRatioOneCopyTheFrames) {
  std::vector<int16_t> window(2 * 200);
  for (size_t i = 0; i < window.size(); ++i) window[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
  std::vector<int16_t> out(2 * 100);
  read_stereo_sinc(window, static_cast<double>(kSincHalfTaps - 1), 1.0, 100, out.data());
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], window[2 * (kSincHalfTaps - 1) + i]) << i;
}

// A full-scale square wave rings past full scale beside each edge: those
// outputs clip at the 16-bit limits instead of wrapping round to the other sign.
TEST(SincKernel, RingingPastFullScaleClipsAtTheLimits) {
  constexpr uint64_t kHalfPeriod = 40;
  constexpr uint64_t kFrames = 1000;
  const uint64_t window_frames = kFrames + 2 * kSincHalfTaps + 2;
  std::vector<int16_t> window(2 * window_frames);
  const auto high = [](uint64_t frame) { return (frame / kHalfPeriod) % 2 == 0; };
  for (uint64_t i = 0; i < window_frames; ++i) {
    window[2 * i] = high(i) ? int16_t{32767} : int16_t{-32768};
    window[2 * i + 1] = high(i) ? int16_t{-32768} : int16_t{32767};
  }
  const double first = static_cast<double>(kSincHalfTaps - 1) + 0.5;
  std::vector<int16_t> out(2 * kFrames);
  read_stereo_sinc(window, first, 1.0, kFrames, out.data());
  bool clipped_high = false;
  bool clipped_low = false;
  for (uint64_t k = 0; k < kFrames; ++k) {
    const auto frame = static_cast<uint64_t>(first) + k;
    // Right beside an edge the output passes through zero on its way over.
    if (frame % kHalfPeriod == kHalfPeriod - 1) continue;
    ASSERT_EQ(out[2 * k] > 0, high(frame)) << k;
    ASSERT_EQ(out[2 * k + 1] > 0, !high(frame)) << k;
    clipped_high = clipped_high || out[2 * k] == 32767;
    clipped_low = clipped_low || out[2 * k] == -32768;
  }
  EXPECT_TRUE(clipped_high);
  EXPECT_TRUE(clipped_low);
}

// The copy built for 256-bit vectors must not change a single sample: on
// the same input, at ratios across the rate control's range and at every
// fraction of a frame, both copies give the same output. The input is loud
// noise over a sweep, with stretches past full scale that clip.
TEST(SincKernel, ThePlainAndWideCopiesGiveTheSameOutputToTheBit) {
  if (!sinc_copy_runs_here(SincCopy::Wide)) GTEST_SKIP() << "this processor has no 256-bit vectors";
  constexpr uint64_t kFrames = 45000;  // 90,000 samples per read
  const std::vector<double> steps{1.0, 1.0000137, 0.9999521, 1.0005, 0.9995, 1.002, 0.99};
  uint32_t seed = 2463534242u;
  const auto noise = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return static_cast<double>(seed) / 4294967296.0 - 0.5;
  };
  const uint64_t window_frames = static_cast<uint64_t>(kFrames * 1.002) + 2 * kSincHalfTaps + 2;
  std::vector<int16_t> window(2 * window_frames);
  for (uint64_t i = 0; i < window_frames; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    const double sweep = std::sin(2.0 * M_PI * (50.0 + 10000.0 * t) * t);
    const double gain = (i / 4000) % 3 == 0 ? 1.3 : 0.6;  // every third stretch clips
    for (uint64_t c = 0; c < 2; ++c) {
      const double value = 32767.0 * gain * (0.7 * sweep + 0.6 * noise());
      window[2 * i + c] = static_cast<int16_t>(std::clamp(std::lround(value), -32768L, 32767L));
    }
  }
  for (const double step : steps) {
    for (const double fraction : {0.0, 0.001, 0.37, 0.5, 0.999}) {
      const double first = static_cast<double>(kSincHalfTaps - 1) + fraction;
      std::vector<int16_t> plain(2 * kFrames), wide(2 * kFrames);
      read_stereo_sinc_with(SincCopy::Plain, window, first, step, kFrames, plain.data());
      read_stereo_sinc_with(SincCopy::Wide, window, first, step, kFrames, wide.data());
      const auto differ = std::mismatch(plain.begin(), plain.end(), wide.begin());
      ASSERT_TRUE(differ.first == plain.end())
          << "step " << step << " fraction " << fraction << ": sample " << (differ.first - plain.begin())
          << " plain " << *differ.first << " wide " << *differ.second;
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
// Reads of a 200-frame window, whose positions may run from
// kSincHalfTaps - 1 = 31 to 200 - kSincHalfTaps - 1 = 167, each after a read
// of a longer window: the reader keeps its buffer from read to read, and a
// read past this window must still reach no float of the longer one.
struct WindowRead {
  const char* name;
  double first;
  uint64_t frames;
};

void read_after_a_longer_window(const WindowRead& read) {
  const std::vector<int16_t> longer(2 * 400, 1000);
  const std::vector<int16_t> shorter(2 * 200, 1000);
  std::vector<int16_t> out(2 * std::max<uint64_t>(read.frames, 1));
  read_stereo_sinc(longer, static_cast<double>(kSincHalfTaps - 1), 1.0, 1, out.data());
  read_stereo_sinc(shorter, read.first, 1.0, read.frames, out.data());
}

class SincKernelDeathTest : public testing::TestWithParam<WindowRead> {};

// The sanitizer stops a read that takes a frame outside the window, as it
// would stop one past a buffer of the window's own size, whichever of the
// packet's reads it is.
TEST_P(SincKernelDeathTest, AReadOutsideTheWindowIsCaught) {
  EXPECT_DEATH(read_after_a_longer_window(GetParam()), "AddressSanitizer");
}

INSTANTIATE_TEST_SUITE_P(
    Reads, SincKernelDeathTest,
    testing::Values(WindowRead{"one_read_one_frame_past_the_end", 168.0, 1},
                    WindowRead{"one_read_one_frame_before_the_start", 30.0, 1},
                    WindowRead{"the_last_of_many_reads_one_frame_past_the_end", 31.0, 138},
                    WindowRead{"the_first_of_many_reads_one_frame_before_the_start", 30.0, 138}),
    [](const testing::TestParamInfo<WindowRead>& info) { return std::string(info.param.name); });

// An output with room for one frame fewer than the read writes, or one
// already given back, is stopped at the write as a read past the window is.
struct OutputCase {
  const char* name;
  uint64_t frames;
  uint64_t room;  // frames the output holds
  bool freed;
};

void write_to_output(const OutputCase& write) {
  const std::vector<int16_t> window(2 * 200, 1000);
  auto* out = new int16_t[2 * write.room];
  if (write.freed) delete[] out;
  read_stereo_sinc(window, static_cast<double>(kSincHalfTaps - 1), 1.0, write.frames, out);
  if (!write.freed) delete[] out;
}

class SincOutputDeathTest : public testing::TestWithParam<OutputCase> {};

TEST_P(SincOutputDeathTest, AWriteOutsideTheOutputIsCaught) {
  EXPECT_DEATH(write_to_output(GetParam()), "AddressSanitizer");
}

INSTANTIATE_TEST_SUITE_P(Writes, SincOutputDeathTest,
                         testing::Values(OutputCase{"the_last_of_many_frames_one_past_the_end", 137, 136, false},
                                         OutputCase{"the_only_frame_into_no_room", 1, 0, false},
                                         OutputCase{"into_an_output_already_freed", 16, 16, true}),
                         [](const testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

// An output of exactly the frames read is not stopped.
TEST(SincKernel, AnOutputOfExactlyTheFramesReadIsNotStopped) {
  write_to_output(OutputCase{"exact", 137, 137, false});
}

// Every position from the first to the last the window allows, in one call,
// goes through.
TEST(SincKernel, TheWidestReadAWindowAllowsIsNotStopped) {
  read_after_a_longer_window(WindowRead{"every_allowed_position", 31.0, 137});
}
#endif

}  // namespace
