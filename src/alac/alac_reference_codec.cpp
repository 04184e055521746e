/*
 * Sets up a reference encoder, reads its cookie and encodes blocks through the function table the
 * caller passes in. An encoder has to be opened first; the cookie read and the block encoding then
 * work on that same object. Only the frame size and fast mode bypass the table and are set
 * directly.
 */
#include "alac/alac_reference_codec.h"

#include <limits>

#include "alac/codec/alac_status.h"

namespace {

constexpr uint32_t kFormatFlagsSignedPacked = 12;

}  // namespace

const AlacReferenceCodec& platform_alac_reference_codec() {
  static const AlacReferenceCodec codec{alac_encoder_init, alac_encoder_cookie_size, alac_encoder_cookie,
                                        alac_encoder_encode};
  return codec;
}

AlacFormatDescription alac_lane_input_format(uint32_t sample_rate, uint32_t channels) {
  AlacFormatDescription f;
  f.sample_rate = sample_rate;
  f.format_id = kAlacFormatLinearPcm;
  f.format_flags = kFormatFlagsSignedPacked;
  // For PCM a packet is a single frame, so both byte sizes agree: stereo gives 2 * 2 = 4.
  f.bytes_per_packet = 2 * channels;
  f.frames_per_packet = 1;
  f.bytes_per_frame = 2 * channels;
  f.channels_per_frame = channels;
  f.bits_per_channel = 16;
  return f;
}

AlacFormatDescription alac_lane_output_format(uint32_t sample_rate, uint32_t channels, uint32_t frames_per_packet) {
  AlacFormatDescription f;
  f.sample_rate = sample_rate;
  f.format_id = kAlacFormatAlac;
  f.format_flags = kAlacFlags16BitSource;
  f.frames_per_packet = frames_per_packet;
  f.channels_per_frame = channels;
  return f;
}

int32_t open_reference_encoder(const AlacReferenceCodec& codec, AlacEncoder& encoder,
                               const AlacFormatDescription& output) {
  // Both settings are in place before initialize runs.
  alac_encoder_set_frame_size(encoder, output.frames_per_packet);
  alac_encoder_set_fast_mode(encoder, false);
  return codec.initialize(encoder, output);
}

ReferenceCookie read_reference_cookie(const AlacReferenceCodec& codec, const AlacEncoder& encoder, uint32_t channels) {
  ReferenceCookie cookie;
  cookie.reported_size = codec.cookie_size(encoder, channels);
  // Tested before the resize so that an absurd size allocates nothing; the reported size stays in
  // the result for the caller's message.
  if (cookie.reported_size == 0 || cookie.reported_size > kMaxReferenceCookieBytes) return cookie;
  cookie.bytes.resize(cookie.reported_size);
  uint32_t size = cookie.reported_size;
  if (codec.cookie(encoder, cookie.bytes.data(), &size) != 0) size = 0;
  // The encoder may write back another length, and the smaller one wins: a short cookie loses its
  // padding, and a larger claim cannot add bytes nobody wrote. A failed fetch ends up empty.
  cookie.bytes.resize(size < cookie.reported_size ? size : cookie.reported_size);
  return cookie;
}

size_t encode_reference_block(const AlacReferenceCodec& codec, AlacEncoder& encoder,
                              const AlacFormatDescription& input, const AlacFormatDescription& output,
                              const int16_t* pcm, uint32_t samples, uint8_t* out, size_t capacity, int32_t* status) {
  const uint64_t pcm_bytes = uint64_t{samples} * 2;
  // The codec takes the byte count as a signed 32-bit number, so a larger block is refused before
  // the cast.
  if (pcm_bytes > uint64_t{std::numeric_limits<int32_t>::max()}) {
    *status = kAlacStatusParamError;
    return 0;
  }
  // Carries the PCM bytes in and the packet length out: 704 samples go in as 1408.
  int32_t io_bytes = static_cast<int32_t>(pcm_bytes);
  *status = codec.encode(encoder, input, output, reinterpret_cast<const uint8_t*>(pcm), out, capacity, &io_bytes);
  // A negative length is caught by the test against 1 before the cast could make it huge.
  if (*status != 0 || io_bytes < 1 || static_cast<size_t>(io_bytes) > capacity) return 0;
  return static_cast<size_t>(io_bytes);
}
