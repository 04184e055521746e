/*
 * Turns one captured packet into interleaved 16-bit stereo. The packet conversion rejects what it
 * cannot read, gets one left/right gain pair per channel, then picks the frame loop for the sample
 * type. That loop copies samples untouched where the gains allow it and otherwise mixes in float.
 * The gain step is separate and works on the finished samples. Nothing is shared between calls, so
 * the gains are worked out anew for each packet that carries sound.
 */
#include "sources/capture_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace {

// Clamps before narrowing, so a boosted sample saturates instead of wrapping: 40000 becomes 32767.
int16_t clamp_to_int16(long value) { return static_cast<int16_t>(std::clamp(value, -32768L, 32767L)); }

// The subformat counts only under the extensible tag and with an extension long enough to hold it;
// otherwise the plain tag alone decides.
bool has_subformat(const CaptureMixFormat& format, CaptureSubformat subformat) {
  return format.format_tag == kWaveFormatExtensible && format.extension_size >= kWaveFormatExtensibleSize &&
         format.subformat == subformat;
}

bool is_float32_format(const CaptureMixFormat& format) {
  const bool float_tag =
      format.format_tag == kWaveFormatIeeeFloat || has_subformat(format, CaptureSubformat::IeeeFloat);
  // Float of another width, such as 64-bit, matches no branch of the packet conversion and ends as
  // an empty result.
  return float_tag && format.bits_per_sample == 32;
}

template <typename Sample>
Sample read_sample(const uint8_t* bytes, size_t index) {
  Sample value;
  // Copied bytewise because the packet pointer need not be aligned for Sample. The index counts
  // samples, not bytes.
  std::memcpy(&value, bytes + index * sizeof(Sample), sizeof(Sample));
  return value;
}

// About 1/sqrt(2): a channel sent to both sides at this gain keeps its total power.
constexpr float kMinus3Db = 0.70710678f;

ChannelFold unscaled_fold(SpeakerPosition position) {
  switch (position) {
    case SpeakerPosition::Mono:
      return {1.0f, 1.0f};
    case SpeakerPosition::FrontLeft:
    case SpeakerPosition::FrontLeftOfCenter:
      return {1.0f, 0.0f};
    case SpeakerPosition::FrontRight:
    case SpeakerPosition::FrontRightOfCenter:
      return {0.0f, 1.0f};
    case SpeakerPosition::FrontCenter:
    case SpeakerPosition::RearCenter:
    case SpeakerPosition::TopCenter:
    case SpeakerPosition::TopFrontCenter:
    case SpeakerPosition::TopRearCenter:
      return {kMinus3Db, kMinus3Db};
    case SpeakerPosition::SideLeft:
    case SpeakerPosition::RearLeft:
    case SpeakerPosition::TopFrontLeft:
    case SpeakerPosition::TopRearLeft:
      return {kMinus3Db, 0.0f};
    case SpeakerPosition::SideRight:
    case SpeakerPosition::RearRight:
    case SpeakerPosition::TopFrontRight:
    case SpeakerPosition::TopRearRight:
      return {0.0f, kMinus3Db};
    case SpeakerPosition::Lfe:
    case SpeakerPosition::Other:
      break;
  }
  // A dropped channel still gets its pair of zeros, so that fold indices keep matching channel
  // indices.
  return {};
}

// Without positions the first two channels are left and right, and a single channel is both.
std::vector<ChannelFold> unpositioned_fold(size_t channels) {
  std::vector<ChannelFold> fold(channels);
  if (channels == 1) {
    fold[0] = {1.0f, 1.0f};
  } else if (channels >= 2) {
    fold[0].left = 1.0f;
    fold[1].right = 1.0f;
  }
  return fold;
}

// The member pointer lets one test serve both left and right.
bool side_takes_something(std::span<const ChannelFold> fold, float ChannelFold::*side) {
  return std::any_of(fold.begin(), fold.end(), [side](const ChannelFold& gains) { return gains.*side != 0.0f; });
}

// A map that leaves a side silent would lose what the sink plays there: an
// output whose every channel is aux or LFE is taken as unmapped, an empty side
// mirrors the other, and a single channel heard on both sides is a mono
// output and plays at unity.
void give_every_side_a_channel(std::vector<ChannelFold>& fold) {
  const bool left = side_takes_something(fold, &ChannelFold::left);
  const bool right = side_takes_something(fold, &ChannelFold::right);
  if (!left && !right) {
    // Same size as before, so the fold stays one entry per channel. A lone LFE channel becomes {1,
    // 1} here.
    fold = unpositioned_fold(fold.size());
    return;
  }
  // At most one side is empty at this point, so only one of the two assignments can take effect.
  for (ChannelFold& gains : fold) {
    if (!left) gains.left = gains.right;
    if (!right) gains.right = gains.left;
  }
  const auto heard = [](const ChannelFold& gains) { return gains.left != 0.0f || gains.right != 0.0f; };
  // Counted after the mirroring, so a lone side-left channel is caught too: {0.7071, 0} is
  // mirrored to {0.7071, 0.7071} and then set to {1, 1}.
  if (std::count_if(fold.begin(), fold.end(), heard) != 1) return;
  *std::find_if(fold.begin(), fold.end(), heard) = {1.0f, 1.0f};
}

std::vector<ChannelFold> fold_of(const CaptureMixFormat& format, uint32_t channels) {
  if (!format.positions.empty()) return fold_to_stereo(format.positions);
  return unpositioned_fold(channels);
}

// The one channel that a side copies at unity, when the side takes nothing else.
std::optional<size_t> copied_channel(std::span<const ChannelFold> fold, float ChannelFold::*side) {
  std::optional<size_t> copied;
  for (size_t c = 0; c < fold.size(); ++c) {
    if (fold[c].*side == 0.0f) continue;
    // Comparing floats exactly works because unity gains are assigned as 1.0f and divided only
    // when a side's sum exceeds 1. A second contributor also rules out a copy.
    if (fold[c].*side != 1.0f || copied) return std::nullopt;
    copied = c;
  }
  return copied;
}

// Left and right of every frame: two channels copied through `convert` when
// the fold only copies them, else every channel weighed as a fraction of
// full scale (`to_unit`) and summed.
template <typename Sample, typename Convert, typename ToUnit>
std::vector<int16_t> convert_frames(const uint8_t* bytes, uint32_t frames, std::span<const ChannelFold> fold,
                                    Convert convert, ToUnit to_unit) {
  std::vector<int16_t> out;
  // Widened before doubling, so that a large frame count cannot wrap in 32 bits.
  out.reserve(size_t{frames} * 2);
  const size_t channels = fold.size();
  const std::optional<size_t> left = copied_channel(fold, &ChannelFold::left);
  const std::optional<size_t> right = copied_channel(fold, &ChannelFold::right);
  for (size_t i = 0; i < frames; ++i) {
    // Both sides must be plain copies, since the mixing path is not exact for int16: 32767 / 32768
    // * 32767 rounds to 32766. Mono reads index 0 twice, and 2.1 steps over its LFE sample.
    if (left && right) {
      out.push_back(convert(read_sample<Sample>(bytes, channels * i + *left)));
      out.push_back(convert(read_sample<Sample>(bytes, channels * i + *right)));
      continue;
    }
    float sum_left = 0.0f;
    float sum_right = 0.0f;
    for (size_t c = 0; c < channels; ++c) {
      const float value = to_unit(read_sample<Sample>(bytes, channels * i + c));
      sum_left += value * fold[c].left;
      sum_right += value * fold[c].right;
    }
    out.push_back(float_sample_to_pcm16(sum_left));
    out.push_back(float_sample_to_pcm16(sum_right));
  }
  return out;
}

}  // namespace

std::vector<ChannelFold> fold_to_stereo(std::span<const SpeakerPosition> positions) {
  std::vector<ChannelFold> fold;
  fold.reserve(positions.size());
  float left_sum = 0.0f;
  float right_sum = 0.0f;
  for (const SpeakerPosition position : positions) fold.push_back(unscaled_fold(position));
  // Has to come before the sums, because mirroring and the unity rule change the gains being
  // added.
  give_every_side_a_channel(fold);
  for (const ChannelFold& gains : fold) {
    left_sum += gains.left;
    right_sum += gains.right;
  }
  // One divisor for both sides keeps the balance. With front left, front right and side left the
  // sums are 1.7071 and 1, so both fronts drop to 0.5858.
  const float larger = std::max(left_sum, right_sum);
  if (larger <= 1.0f) return fold;
  for (ChannelFold& gains : fold) {
    gains.left /= larger;
    gains.right /= larger;
  }
  return fold;
}

// Looks at the tag only; the caller checks the sample width.
bool is_pcm_wave_format(const CaptureMixFormat* format) {
  if (format == nullptr) return false;
  return format->format_tag == kWaveFormatPcm || has_subformat(*format, CaptureSubformat::Pcm);
}

int16_t float_sample_to_pcm16(float sample) {
  const float clamped = std::clamp(sample, -1.0f, 1.0f);
  // 0.5 gives 16383.5 and so 16384. The lowest result is -32767, never -32768.
  return static_cast<int16_t>(std::lroundf(clamped * 32767.0f));
}

std::vector<int16_t> convert_capture_packet_to_pcm16(std::span<const uint8_t> data, uint32_t frames,
                                                     const CaptureMixFormat* format, uint32_t flags) {
  if (format == nullptr || frames == 0) return {};
  // Decided before the format and length checks: a silent packet yields zeros even when its data
  // is empty or its format unsupported.
  if ((flags & kCaptureFlagSilent) != 0) return std::vector<int16_t>(size_t{frames} * 2, 0);
  // A channel count of 0 is treated as one channel.
  const uint32_t channels = std::max<uint32_t>(1, format->channels);
  // convert_frames takes its channel stride from the fold's size, so a mismatch would read the
  // wrong samples.
  if (!format->positions.empty() && format->positions.size() != channels) return {};
  const std::vector<ChannelFold> fold = fold_of(*format, channels);
  // 480 frames of 2 channels at 4 bytes need 3840 bytes; extra bytes are ignored.
  const auto needs = [&](size_t sample_bytes) { return data.size() >= size_t{frames} * channels * sample_bytes; };
  if (is_float32_format(*format)) {
    if (!needs(4)) return {};
    return convert_frames<float>(data.data(), frames, fold, float_sample_to_pcm16, [](float s) { return s; });
  }
  if (is_pcm_wave_format(format) && format->bits_per_sample == 16) {
    if (!needs(2)) return {};
    return convert_frames<int16_t>(
        data.data(), frames, fold, [](int16_t s) { return s; }, [](int16_t s) { return s / 32768.0f; });
  }
  if (is_pcm_wave_format(format) && format->bits_per_sample == 32) {
    if (!needs(4)) return {};
    // Division truncates toward zero: -1 gives 0, -65537 gives -1.
    return convert_frames<int32_t>(
        data.data(), frames, fold, [](int32_t s) { return static_cast<int16_t>(s / 65536); },
        [](int32_t s) { return static_cast<float>(s) / 2147483648.0f; });
  }
  // Other widths, such as 24-bit PCM, end here with the same empty result as a packet that is too
  // short.
  return {};
}

void apply_capture_gain(std::vector<int16_t>& samples, float gain) {
  // Written as a negated comparison so that a NaN gain also leaves the samples alone.
  if (!(gain > 0.0f) || std::fabs(gain - 1.0f) <= 0.0001f) return;
  for (int16_t& sample : samples) sample = clamp_to_int16(std::lroundf(static_cast<float>(sample) * gain));
}
