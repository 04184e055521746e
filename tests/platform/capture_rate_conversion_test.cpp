// The capture's streaming rate converter fed a minute of a device's tone in
// packets of varying sizes, as a sound server hands them over: the output
// keeps exactly to_rate / from_rate of the frames, does not depend on where
// the packets were cut, and holds the tone clean. Judged by an FFT and a
// zero-crossing count that share nothing with the converter.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/media_reader.h"
#include "platform/pcm_resampler.h"
#include "support/spectrum.h"

namespace {

constexpr double kToneHz = 1000.0;
constexpr double kAmplitude = 0.5;

std::vector<int16_t> stereo_tone(uint32_t rate, double seconds) {
  std::vector<int16_t> samples(2 * static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < samples.size() / 2; ++i) {
    const double value = kAmplitude * std::sin(2.0 * M_PI * kToneHz * static_cast<double>(i) / rate);
    samples[2 * i] = static_cast<int16_t>(std::lround(32767.0 * value));
    samples[2 * i + 1] = static_cast<int16_t>(-samples[2 * i]);
  }
  return samples;
}

// Cuts `input` into packets of 10 ms give or take a third, plus some tiny ones.
std::vector<int16_t> convert_in_packets(PcmResampler& resampler, const std::vector<int16_t>& input, uint32_t rate,
                                        unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> size(rate / 150, rate / 75);
  std::vector<int16_t> output;
  std::vector<int16_t> piece;
  for (size_t at = 0; at < input.size() / 2;) {
    const size_t frames = std::min(random() % 16 == 0 ? random() % 4 : size(random), input.size() / 2 - at);
    EXPECT_TRUE(resample_pcm(resampler, std::span(input).subspan(2 * at, 2 * frames), piece));
    output.insert(output.end(), piece.begin(), piece.end());
    at += frames;
  }
  return output;
}

class CaptureRateConversionTest : public testing::TestWithParam<uint32_t> {};

TEST_P(CaptureRateConversionTest, AMinuteInPacketsKeepsEveryFrameAndACleanTone) {
  const uint32_t device_rate = GetParam();
  // As in a program that has played a file before: opening one bounds the
  // decoding library's blocks for the whole process, the converter's too.
  (void)open_media_reader("no such file.wav");
  const std::vector<int16_t> input = stereo_tone(device_rate, 60.0);
  const PcmResamplerPtr packets = open_pcm_resampler(device_rate, 44100);
  const PcmResamplerPtr whole = open_pcm_resampler(device_rate, 44100);
  ASSERT_TRUE(packets && whole);
  const std::vector<int16_t> output = convert_in_packets(*packets, input, device_rate, device_rate);
  std::vector<int16_t> in_one_piece;
  ASSERT_TRUE(resample_pcm(*whole, input, in_one_piece));
  EXPECT_EQ(output, in_one_piece);

  const double exact = static_cast<double>(input.size() / 2) * 44100.0 / device_rate;
  const double lost = exact - static_cast<double>(output.size() / 2);
  EXPECT_GE(lost, 0.0);
  EXPECT_LT(lost, 64.0) << "a filter delay, not a loss that grows with time";

  std::vector<double> left;
  for (size_t i = 0; i < output.size(); i += 2) {
    left.push_back(output[i] / 32768.0);
    ASSERT_EQ(output[i + 1], -output[i]) << i;
  }
  EXPECT_NEAR(duv_test::zero_crossing_frequency(left, 44100), kToneHz, kToneHz * 1e-5);
  const duv_test::SpurReport spurs = duv_test::measure_spurs(left, 44100, kToneHz, 30.0);
  EXPECT_NEAR(spurs.tone_dbfs, 20.0 * std::log10(kAmplitude), 0.5);
  EXPECT_LT(spurs.worst_dbfs, -90.0) << "at " << spurs.worst_hz << " Hz";
}

INSTANTIATE_TEST_SUITE_P(DeviceRates, CaptureRateConversionTest, testing::Values(48000u, 96000u),
                         [](const testing::TestParamInfo<uint32_t>& info) { return std::to_string(info.param); });

TEST(CaptureRateConversion, NoRateOrAnEmptyPacketIsHandled) {
  EXPECT_FALSE(open_pcm_resampler(0, 44100));
  EXPECT_FALSE(open_pcm_resampler(48000, 0));
  const PcmResamplerPtr resampler = open_pcm_resampler(48000, 44100);
  ASSERT_TRUE(resampler);
  std::vector<int16_t> output{1, 2};
  EXPECT_TRUE(resample_pcm(*resampler, {}, output));
  EXPECT_TRUE(output.empty());
}

}  // namespace
