// The per-packet conversion, resampling and gain against hand-computed values.
#include "sources/capture_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Copies typed samples into the untyped byte buffer that the converter takes, in the machine's own
// byte order, so a table row can state its packet as plain numbers.
template <typename Sample>
std::vector<uint8_t> bytes_of(const std::vector<Sample>& samples) {
  std::vector<uint8_t> bytes(samples.size() * sizeof(Sample));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// The last member, the speaker positions, stays empty here. A format built this way takes the
// converter's path for channels without a map, while mapped() below fills the same member.
CaptureMixFormat float_format(uint16_t channels, uint32_t rate = 48000) {
  return {kWaveFormatIeeeFloat, channels, rate, 32, 0, CaptureSubformat::None, {}};
}

// Clamping comes first, then scaling by 32767 and rounding: 0.5 gives 16383.5, which goes to
// 16384, and -0.5 goes to -16384. As the scale is the same for both signs, -2.0 ends at -32767, so
// a float sample does not reach -32768.
TEST(CaptureConversion, FloatSamplesClampAndRoundHalfAwayFromZero) {
  const struct {
    float in;
    int16_t out;
  } cases[] = {{1.5f, 32767}, {-2.0f, -32767}, {0.5f, 16384}, {-0.5f, -16384}, {0.0f, 0}, {1.0f, 32767}};
  for (const auto& c : cases) EXPECT_EQ(float_sample_to_pcm16(c.in), c.out) << c.in;
}

// An empty expected vector means that the packet is refused as a whole. extensible_float and
// extensible_short differ in the extension size alone, 22 against 21, so that row shows that the
// subformat counts only when the extension is long enough to hold it.
TEST(CaptureConversion, FormatTable) {
  const CaptureMixFormat extensible_float{kWaveFormatExtensible, 2, 48000, 32, 22, CaptureSubformat::IeeeFloat, {}};
  const CaptureMixFormat extensible_short{kWaveFormatExtensible, 2, 48000, 32, 21, CaptureSubformat::IeeeFloat, {}};
  const CaptureMixFormat pcm16{kWaveFormatPcm, 2, 48000, 16, 0, CaptureSubformat::None, {}};
  const CaptureMixFormat pcm16_mono{kWaveFormatPcm, 1, 48000, 16, 0, CaptureSubformat::None, {}};
  const CaptureMixFormat pcm32{kWaveFormatExtensible, 2, 48000, 32, 22, CaptureSubformat::Pcm, {}};
  const CaptureMixFormat pcm24{kWaveFormatPcm, 2, 48000, 24, 0, CaptureSubformat::None, {}};
  const CaptureMixFormat float64{kWaveFormatIeeeFloat, 2, 48000, 64, 0, CaptureSubformat::None, {}};
  const struct {
    const char* name;
    const CaptureMixFormat* format;
    std::vector<uint8_t> data;
    uint32_t frames;
    uint32_t flags;
    std::vector<int16_t> expected;
  } cases[] = {
      {"no format", nullptr, bytes_of<float>({0.5f, 0.5f}), 1, 0, {}},
      {"zero frames", &pcm16, {}, 0, 0, {}},
      {"float stereo", &extensible_float, bytes_of<float>({0.5f, -0.25f}), 1, 0, {16384, -8192}},
      {"extensible float with a short extension", &extensible_short, bytes_of<float>({0.5f, 0.5f}), 1, 0, {}},
      {"pcm16 copied", &pcm16, bytes_of<int16_t>({-32768, 32767, 5, -5}), 2, 0, {-32768, 32767, 5, -5}},
      {"pcm16 mono doubled", &pcm16_mono, bytes_of<int16_t>({7, -9}), 2, 0, {7, 7, -9, -9}},
      {"pcm32 truncates toward zero",
       &pcm32,
       bytes_of<int32_t>({-1, -65537, 65536 * 3 + 1, 0x7fffffff}),
       2,
       0,
       {0, -1, 3, 32767}},
      {"silent flag wins over data",
       &pcm16,
       bytes_of<int16_t>({100, 200, 300, 400}),
       2,
       kCaptureFlagSilent,
       {0, 0, 0, 0}},
      {"pcm24 unsupported", &pcm24, std::vector<uint8_t>(12, 1), 2, 0, {}},
      {"float64 unsupported", &float64, std::vector<uint8_t>(32, 0), 2, 0, {}},
      {"data shorter than the frames", &pcm16, bytes_of<int16_t>({1, 2, 3}), 2, 0, {}},
  };
  // In the 32-bit row the samples are divided by 65536 and truncated toward zero: -1 becomes 0,
  // -65537 becomes -1 and 196609 becomes 3. An arithmetic right shift would give -1 and -2 for the
  // first two. In the last row three 16-bit samples are 6 bytes, but two stereo frames need 8, so
  // nothing comes out, not even the one complete frame.
  for (const auto& c : cases) {
    EXPECT_EQ(convert_capture_packet_to_pcm16(c.data, c.frames, c.format, c.flags), c.expected) << c.name;
  }
  // Six channels without positions: the first two of each frame are taken as left and right and
  // the other four are dropped, not mixed in. The 0.9 samples would show up in the result if they
  // leaked into it, or if the step from frame to frame were wrong.
  const CaptureMixFormat six = float_format(6);
  const std::vector<uint8_t> six_data = bytes_of<float>({0.5f, -0.5f, 0.9f, 0.9f, 0.9f, 0.9f,  //
                                                         0.25f, 0.0f, 0.9f, 0.9f, 0.9f, 0.9f});
  EXPECT_EQ(convert_capture_packet_to_pcm16(six_data, 2, &six, 0), (std::vector<int16_t>{16384, -16384, 8192, 0}));
}

// Builds a format whose channel count is the length of its map, so the two cannot disagree. The
// one row that needs a mismatch spells out its format by hand. 32 bits means float here, and other
// widths mean integer PCM.
CaptureMixFormat mapped(uint16_t bits, std::vector<SpeakerPosition> positions) {
  // Counted before the list is moved into the returned format, because the moved-from vector no
  // longer has a dependable size.
  const auto channels = static_cast<uint16_t>(positions.size());
  return {bits == 32 ? kWaveFormatIeeeFloat : kWaveFormatPcm, channels, 48000, bits, 0, CaptureSubformat::None,
          std::move(positions)};
}

using enum SpeakerPosition;
// The order is the order of the samples in a frame. The rears come before the centre here, so in
// the 5.1 rows sample 3 is rear right, sample 4 the centre and sample 5 the LFE.
const std::vector<SpeakerPosition> kFivePointOne = {FrontLeft, FrontRight, RearLeft, RearRight, FrontCenter, Lfe};

// A pair that the fold only copies passes sample for sample, wherever it sits
// in the map; a surround frame is weighed by the stated gains (5.1: fronts
// 0.4142, centre and rears 0.2929, LFE dropped), in float and in 16-bit.
TEST(CaptureConversion, FoldTable) {
  const struct {
    const char* name;
    CaptureMixFormat format;
    std::vector<uint8_t> data;
    std::vector<int16_t> expected;
  } cases[] = {
      {"stereo copied", mapped(32, {FrontLeft, FrontRight}), bytes_of<float>({0.5f, -0.25f}), {16384, -8192}},
      {"swapped map", mapped(32, {FrontRight, FrontLeft}), bytes_of<float>({0.5f, -0.25f}), {-8192, 16384}},
      {"mono to both sides at unity", mapped(32, {Mono}), bytes_of<float>({0.5f}), {16384, 16384}},
      {"2.1 front pair copied, LFE dropped",
       mapped(16, {FrontLeft, FrontRight, Lfe}),
       bytes_of<int16_t>({-32768, 32767, 1000}),
       {-32768, 32767}},
      {"5.1 front left", mapped(32, kFivePointOne), bytes_of<float>({0.5f, 0, 0, 0, 0, 0}), {6786, 0}},
      {"5.1 centre", mapped(32, kFivePointOne), bytes_of<float>({0, 0, 0, 0, 0.5f, 0}), {4799, 4799}},
      {"5.1 rear right", mapped(32, kFivePointOne), bytes_of<float>({0, 0, 0, 0.5f, 0, 0}), {0, 4799}},
      {"5.1 LFE", mapped(32, kFivePointOne), bytes_of<float>({0, 0, 0, 0, 0, 0.5f}), {0, 0}},
      {"5.1 in 16-bit", mapped(16, kFivePointOne), bytes_of<int16_t>({16384, 0, 0, 0, 0, 0}), {6786, 0}},
      // Maps that would leave a side silent fall back rather than lose what the sink plays.
      {"aux pair as left and right", mapped(32, {Other, Other}), bytes_of<float>({0.5f, -0.25f}), {16384, -8192}},
      {"three aux, the first two as left and right",
       mapped(16, {Other, Other, Other}),
       bytes_of<int16_t>({1000, 2000, 3000}),
       {1000, 2000}},
      {"lone aux to both sides", mapped(32, {Other}), bytes_of<float>({0.5f}), {16384, 16384}},
      {"lone front left to both sides", mapped(32, {FrontLeft}), bytes_of<float>({0.5f}), {16384, 16384}},
      {"front left with LFE mirrors left", mapped(16, {FrontLeft, Lfe}), bytes_of<int16_t>({1000, 3000}), {1000, 1000}},
      {"aux beside front right mirrors right",
       mapped(32, {Other, FrontRight}),
       bytes_of<float>({0.25f, 0.5f}),
       {16384, 16384}},
      {"side and rear left mirrored and scaled",
       mapped(32, {SideLeft, RearLeft}),
       bytes_of<float>({0.5f, 0.5f}),
       {16384, 16384}},
      {"lone centre at unity", mapped(32, {FrontCenter}), bytes_of<float>({0.5f}), {16384, 16384}},
      {"centre with LFE at unity", mapped(32, {FrontCenter, Lfe}), bytes_of<float>({0.5f, 0.5f}), {16384, 16384}},
      {"positions not one per channel",
       CaptureMixFormat{kWaveFormatIeeeFloat, 6, 48000, 32, 0, CaptureSubformat::None, {FrontLeft, FrontRight}},
       bytes_of<float>({0.5f, 0.5f, 0, 0, 0, 0}),
       {}},
  };
  // Each row is a single frame. In float 5.1, 0.5 on front left gives 0.5 * 32767 * 0.4142, about
  // 6786, and on the centre 0.5 * 32767 * 0.2929, about 4799 on both sides. The weights for one
  // side, front plus centre plus rear, add up to 1. The last row has six channels but two
  // positions, and such a format is refused instead of being folded by a partial map.
  for (const auto& c : cases) EXPECT_EQ(convert_capture_packet_to_pcm16(c.data, 1, &c.format, 0), c.expected) << c.name;
}

// Half scale on every channel at once comes out at half scale at most on
// each side, so full scale cannot clip, for every layout up to one channel
// of every position.
TEST(CaptureConversion, FoldCannotClip) {
  // Collects one channel for each enumerator by counting from 0 to Other. This relies on the
  // values being contiguous and on Other being the last: a position added after it would not be
  // covered.
  std::vector<SpeakerPosition> every;
  for (int p = 0; p <= static_cast<int>(Other); ++p) every.push_back(static_cast<SpeakerPosition>(p));
  const std::vector<std::vector<SpeakerPosition>> layouts = {
      {Mono},
      {FrontLeft, FrontRight},
      {FrontLeft, FrontRight, RearLeft, RearRight},
      kFivePointOne,
      {FrontLeft, FrontRight, RearLeft, RearRight, FrontCenter, Lfe, SideLeft, SideRight},
      {SideLeft, RearLeft, TopFrontLeft, TopRearLeft, Lfe},
      {Other, Other, Other, Other},
      every,
  };
  for (const auto& positions : layouts) {
    const CaptureMixFormat format = mapped(32, positions);
    // Half scale leaves room to see a sum of weights above 1. Weights adding up to 1.2 would give
    // about 19660 here, whereas at full scale the clamp would hide the excess behind a plain
    // 32767. Both signs are tried, as the two ends of the range are clamped separately.
    for (const float half : {0.5f, -0.5f}) {
      const std::vector<float> samples(positions.size(), half);
      const std::vector<int16_t> out = convert_capture_packet_to_pcm16(bytes_of(samples), 1, &format, 0);
      // Must be an ASSERT: a refused format returns an empty vector, and the next two checks index
      // into it.
      ASSERT_EQ(out.size(), 2u) << positions.size();
      EXPECT_LE(std::abs(out[0]), 16384) << positions.size() << " channels";
      EXPECT_LE(std::abs(out[1]), 16384) << positions.size() << " channels";
    }
  }
}

// For an extensible format the tag alone does not decide: the same tag counts as PCM with the Pcm
// subformat and not with IeeeFloat. A null format is answered with false, so callers may ask
// before they know that there is one.
TEST(CaptureConversion, PcmFormatRecognition) {
  const CaptureMixFormat pcm{kWaveFormatPcm, 2, 48000, 16, 0, CaptureSubformat::None, {}};
  const CaptureMixFormat extensible_pcm{kWaveFormatExtensible, 2, 48000, 16, 22, CaptureSubformat::Pcm, {}};
  const CaptureMixFormat extensible_float{kWaveFormatExtensible, 2, 48000, 32, 22, CaptureSubformat::IeeeFloat, {}};
  EXPECT_TRUE(is_pcm_wave_format(&pcm));
  EXPECT_TRUE(is_pcm_wave_format(&extensible_pcm));
  EXPECT_FALSE(is_pcm_wave_format(&extensible_float));
  EXPECT_FALSE(is_pcm_wave_format(nullptr));
}

// A gain very close to 1, zero or negative leaves the samples as they are, so zero does not mute.
// With 1.00005 applied and rounded, 20000 would turn into 20001. At 2.0 the products of 40000 and
// -40000 clamp to 32767 and -32768, the full 16-bit range, unlike the float conversion, which ends
// at -32767.
TEST(CaptureConversion, GainTable) {
  const struct {
    float gain;
    std::vector<int16_t> expected;
  } cases[] = {{1.00005f, {100, -100, 20000, -20000}},
               {0.0f, {100, -100, 20000, -20000}},
               {-2.0f, {100, -100, 20000, -20000}},
               {2.0f, {200, -200, 32767, -32768}},
               {0.5f, {50, -50, 10000, -10000}}};
  for (const auto& c : cases) {
    // Filled anew for each row, because the gain is applied in place.
    std::vector<int16_t> samples{100, -100, 20000, -20000};
    apply_capture_gain(samples, c.gain);
    EXPECT_EQ(samples, c.expected) << c.gain;
  }
}

}  // namespace
