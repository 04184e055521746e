#pragma once
// The stream formats the codec layer's encoder is driven with: interleaved
// 16-bit stereo PCM in, ALAC out, at 44100 Hz. Header-only so that the
// benchmark shares it.
#include <cstdint>

#include "alac/codec/alac_encoder.h"

namespace alac_formats {

inline AlacFormatDescription pcm16_stereo() {
  AlacFormatDescription f;
  f.sample_rate = 44100;
  f.format_id = kAlacFormatLinearPcm;
  f.format_flags = 12;
  f.bytes_per_packet = 4;
  f.frames_per_packet = 1;
  f.bytes_per_frame = 4;
  f.channels_per_frame = 2;
  f.bits_per_channel = 16;
  return f;
}

inline AlacFormatDescription alac_stereo(uint32_t frames_per_packet) {
  AlacFormatDescription f;
  f.sample_rate = 44100;
  f.format_id = kAlacFormatAlac;
  f.format_flags = kAlacFlags16BitSource;
  f.frames_per_packet = frames_per_packet;
  f.channels_per_frame = 2;
  return f;
}

}  // namespace alac_formats
