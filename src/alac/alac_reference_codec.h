#pragma once
// How the ALAC lanes reach the codec layer's reference encoder: the four
// operations they use, as a table, so that a test can put a failing or a
// divergent encoder in its place. The lanes, the oracle and the probes set the
// encoder up the same way through the helpers below. Any thread; one encoder
// object per thread.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "alac/codec/alac_encoder.h"

struct AlacReferenceCodec {
  int32_t (*initialize)(AlacEncoder& encoder, const AlacFormatDescription& output);
  uint32_t (*cookie_size)(const AlacEncoder& encoder, uint32_t channels);
  int32_t (*cookie)(const AlacEncoder& encoder, uint8_t* out, uint32_t* size);
  int32_t (*encode)(AlacEncoder& encoder, const AlacFormatDescription& input, const AlacFormatDescription& output,
                    const uint8_t* pcm, uint8_t* out, size_t out_capacity, int32_t* io_bytes);
};

// The codec layer's own operations.
[[nodiscard]] const AlacReferenceCodec& platform_alac_reference_codec();

inline constexpr size_t kReferencePacketCapacity = 65536;
inline constexpr uint32_t kMaxReferenceCookieBytes = 4096;

// Signed 16-bit interleaved PCM as the encoder reads it ('lpcm', flags 12).
[[nodiscard]] AlacFormatDescription alac_lane_input_format(uint32_t sample_rate, uint32_t channels);
// The ALAC stream ('alac', flags 1 for 16-bit source data).
[[nodiscard]] AlacFormatDescription alac_lane_output_format(uint32_t sample_rate, uint32_t channels,
                                                            uint32_t frames_per_packet);

// Frame size, fast mode off, initialise from output: the codec's status.
[[nodiscard]] int32_t open_reference_encoder(const AlacReferenceCodec& codec, AlacEncoder& encoder,
                                             const AlacFormatDescription& output);

struct ReferenceCookie {
  uint32_t reported_size = 0;  // what the encoder said the cookie needs
  std::vector<uint8_t> bytes;  // empty when the size was 0 or above 4096, or the fetch failed
};
[[nodiscard]] ReferenceCookie read_reference_cookie(const AlacReferenceCodec& codec, const AlacEncoder& encoder,
                                                    uint32_t channels);

// Encodes one block of frames x channels samples into out; the packet length,
// or 0 with *status set when the encoder failed or wrote nothing.
[[nodiscard]] size_t encode_reference_block(const AlacReferenceCodec& codec, AlacEncoder& encoder,
                                            const AlacFormatDescription& input, const AlacFormatDescription& output,
                                            const int16_t* pcm, uint32_t samples, uint8_t* out, size_t capacity,
                                            int32_t* status);
