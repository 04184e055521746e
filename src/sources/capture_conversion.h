#pragma once
// The per-packet steps around the rate conversion that turn a captured packet
// into signed 16-bit interleaved stereo at the session's rate: format
// conversion at the device rate before it, the software gain after it. Pure
// functions that keep no state between packets; any thread. The rate
// conversion itself streams across packets (platform/pcm_resampler.h).
#include <cstdint>
#include <span>
#include <vector>

#include "platform/audio_capture.h"

inline constexpr uint16_t kWaveFormatPcm = 1;
inline constexpr uint16_t kWaveFormatIeeeFloat = 3;
inline constexpr uint16_t kWaveFormatExtensible = 0xFFFE;
// The extension that carries a subformat is at least this long.
inline constexpr uint16_t kWaveFormatExtensibleSize = 22;

enum class CaptureSubformat : uint8_t { None, Pcm, IeeeFloat, Other };

// The device's mix format, as much of it as the conversion reads.
struct CaptureMixFormat {
  uint16_t format_tag = 0;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;
  uint16_t extension_size = 0;                          // meaningful for kWaveFormatExtensible
  CaptureSubformat subformat = CaptureSubformat::None;  // meaningful for kWaveFormatExtensible
  // Where each channel plays, one per channel; empty when not known, and
  // then the first two channels are left and right (one channel is both).
  std::vector<SpeakerPosition> positions;
};

// How much of each channel goes to left and to right.
struct ChannelFold {
  float left = 0.0f;
  float right = 0.0f;
};

// The fold of a sink's channels into stereo. Before scaling:
//   mono                                  both sides at 1 (0 dB, a plain copy)
//   front left / right                    own side at 1
//   front left / right of centre          own side at 1
//   front centre, rear centre             both sides at 0.7071 (-3 dB)
//   side and rear left / right            own side at 0.7071 (-3 dB)
//   top centre, top front / rear centre   both sides at 0.7071 (-3 dB)
//   top front / rear left / right         own side at 0.7071 (-3 dB)
//   LFE, aux and unknown positions        dropped
// A map that would leave a side silent falls back: no channel placed at all
// (every channel aux, LFE or unknown) is read as no map, the first two
// channels left and right and a single one both; one side empty mirrors the
// other; a single channel that reaches both sides (a lone centre) is at unity.
// Then every gain is scaled by 1 / (the larger side's sum of gains) when that
// sum is above 1, so that full scale on every channel at once cannot clip:
// 4.0 fronts at 0.5858 and rears 0.4142; 5.1 fronts at 0.4142, centre and
// rears 0.2929; 7.1 fronts at 0.3204, centre, sides and rears 0.2265. Mono,
// stereo and 2.1 keep unity gain.
[[nodiscard]] std::vector<ChannelFold> fold_to_stereo(std::span<const SpeakerPosition> positions);

// Buffer flag of a packet whose data must be read as silence.
inline constexpr uint32_t kCaptureFlagSilent = 0x2;

[[nodiscard]] bool is_pcm_wave_format(const CaptureMixFormat* format);
// Clamps to -1..1, scales by 32767, rounds half away from zero.
[[nodiscard]] int16_t float_sample_to_pcm16(float sample);
// Interleaved stereo int16 at the device rate, the channels folded as
// fold_to_stereo says (a channel pair that the fold only copies is copied
// sample for sample); empty for no format, 0 frames, an unsupported format,
// positions that are not one per channel, or data shorter than the frames need.
[[nodiscard]] std::vector<int16_t> convert_capture_packet_to_pcm16(std::span<const uint8_t> data, uint32_t frames,
                                                                   const CaptureMixFormat* format, uint32_t flags);
// The gain step, in place: only for a gain above 0 that differs from 1 by more than 0.0001.
void apply_capture_gain(std::vector<int16_t>& samples, float gain);
