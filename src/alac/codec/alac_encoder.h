#pragma once
// The layer's ALAC encoder object: 16-bit stereo PCM in, one ALAC packet per
// call out, in normal (not fast) mode, with the stereo decision shared with
// the program's own ALAC352 encoder (alac_stereo_encoder.h). One encoder per
// stream; a stream's packets depend on every block it encoded before.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "alac/codec/alac_format.h"
#include "alac/codec/alac_stereo_encoder.h"

inline constexpr uint32_t kAlacFormatLinearPcm = 0x6C70636D;  // 'lpcm'
inline constexpr uint32_t kAlacFormatAlac = 0x616C6163;       // 'alac'
inline constexpr uint32_t kAlacFlags16BitSource = 1;
inline constexpr uint32_t kAlacDefaultFrameLength = 4096;

// A stream format description.
struct AlacFormatDescription {
  double sample_rate = 0;
  uint32_t format_id = 0;
  uint32_t format_flags = 0;
  uint32_t bytes_per_packet = 0;
  uint32_t frames_per_packet = 0;
  uint32_t bytes_per_frame = 0;
  uint32_t channels_per_frame = 0;
  uint32_t bits_per_channel = 0;
  uint32_t reserved = 0;
};

struct AlacEncoder {
  uint32_t frame_length = kAlacDefaultFrameLength;
  bool fast_mode = false;
  bool ready = false;
  uint32_t channels = 0;
  uint32_t sample_rate = 0;
  AlacStereoHistory history;
  std::vector<int32_t> mix_u, mix_v, residual_u, residual_v;
  std::vector<int16_t> staging;  // the block's PCM, aligned
};

void alac_encoder_set_frame_size(AlacEncoder& encoder, uint32_t frames);
// Fast mode is not offered: initialising with it on fails with -50.
void alac_encoder_set_fast_mode(AlacEncoder& encoder, bool fast);
// Accepts 'alac' output with 16-bit source data, 2 channels, a positive rate
// and a frame length 1..kAlacMaxFrameLength. 0, -50 or -108.
[[nodiscard]] int32_t alac_encoder_init(AlacEncoder& encoder, const AlacFormatDescription& output);
// 24 for 1 or 2 channels; 0 for channel counts the encoder cannot carry.
[[nodiscard]] uint32_t alac_encoder_cookie_size(const AlacEncoder& encoder, uint32_t channels);
// Writes the cookie when *size holds it; *size becomes the bytes written. 0 or -50.
[[nodiscard]] int32_t alac_encoder_cookie(const AlacEncoder& encoder, uint8_t* out, uint32_t* size);
// The largest packet this encoder writes: the escape form of a full block.
[[nodiscard]] uint32_t alac_encoder_max_packet_bytes(const AlacEncoder& encoder);
// Encodes *io_bytes bytes of interleaved 16-bit PCM (1..frame_length frames)
// into out; *io_bytes becomes the packet length. A packet that does not fit
// out_capacity fails with -50 and *io_bytes 0.
[[nodiscard]] int32_t alac_encoder_encode(AlacEncoder& encoder, const AlacFormatDescription& input,
                                          const AlacFormatDescription& output, const uint8_t* pcm, uint8_t* out,
                                          size_t out_capacity, int32_t* io_bytes);
