#include "sources/capture_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

int16_t clamp_to_int16(long value) { return static_cast<int16_t>(std::clamp(value, -32768L, 32767L)); }

bool has_subformat(const CaptureMixFormat& format, CaptureSubformat subformat) {
  return format.format_tag == kWaveFormatExtensible && format.extension_size >= kWaveFormatExtensibleSize &&
         format.subformat == subformat;
}

bool is_float32_format(const CaptureMixFormat& format) {
  const bool float_tag =
      format.format_tag == kWaveFormatIeeeFloat || has_subformat(format, CaptureSubformat::IeeeFloat);
  return float_tag && format.bits_per_sample == 32;
}

template <typename Sample>
Sample read_sample(const uint8_t* bytes, size_t index) {
  Sample value;
  std::memcpy(&value, bytes + index * sizeof(Sample), sizeof(Sample));
  return value;
}

// Left and right of every frame (the first two channels, or the one channel twice).
template <typename Sample, typename Convert>
std::vector<int16_t> convert_frames(const uint8_t* bytes, uint32_t frames, uint32_t channels, Convert convert) {
  std::vector<int16_t> out;
  out.reserve(size_t{frames} * 2);
  const size_t right_offset = channels >= 2 ? 1 : 0;
  for (size_t i = 0; i < frames; ++i) {
    out.push_back(convert(read_sample<Sample>(bytes, channels * i)));
    out.push_back(convert(read_sample<Sample>(bytes, channels * i + right_offset)));
  }
  return out;
}

}  // namespace

bool is_pcm_wave_format(const CaptureMixFormat* format) {
  if (format == nullptr) return false;
  return format->format_tag == kWaveFormatPcm || has_subformat(*format, CaptureSubformat::Pcm);
}

int16_t float_sample_to_pcm16(float sample) {
  const float clamped = std::clamp(sample, -1.0f, 1.0f);
  return static_cast<int16_t>(std::lroundf(clamped * 32767.0f));
}

std::vector<int16_t> convert_capture_packet_to_pcm16(std::span<const uint8_t> data, uint32_t frames,
                                                     const CaptureMixFormat* format, uint32_t flags) {
  if (format == nullptr || frames == 0) return {};
  if ((flags & kCaptureFlagSilent) != 0) return std::vector<int16_t>(size_t{frames} * 2, 0);
  const uint32_t channels = std::max<uint32_t>(1, format->channels);
  const auto needs = [&](size_t sample_bytes) { return data.size() >= size_t{frames} * channels * sample_bytes; };
  if (is_float32_format(*format)) {
    if (!needs(4)) return {};
    return convert_frames<float>(data.data(), frames, channels, float_sample_to_pcm16);
  }
  if (is_pcm_wave_format(format) && format->bits_per_sample == 16) {
    if (!needs(2)) return {};
    return convert_frames<int16_t>(data.data(), frames, channels, [](int16_t s) { return s; });
  }
  if (is_pcm_wave_format(format) && format->bits_per_sample == 32) {
    if (!needs(4)) return {};
    // Division truncates toward zero: -1 gives 0, -65537 gives -1.
    return convert_frames<int32_t>(data.data(), frames, channels,
                                   [](int32_t s) { return static_cast<int16_t>(s / 65536); });
  }
  return {};
}

void apply_capture_gain(std::vector<int16_t>& samples, float gain) {
  if (!(gain > 0.0f) || std::fabs(gain - 1.0f) <= 0.0001f) return;
  for (int16_t& sample : samples) sample = clamp_to_int16(std::lroundf(static_cast<float>(sample) * gain));
}
