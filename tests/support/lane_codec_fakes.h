#pragma once
// Reference-encoder tables that misbehave in one way each, for the lanes'
// fail-closed paths: an encoder that will not initialise, one that vends no
// cookie or a 48-byte one, one that diverges from the own encoder on marked
// blocks, and one whose worker-thread set-up waits until released.
#include <atomic>
#include <cstring>
#include <thread>

#include "alac/alac352_escape.h"
#include "alac/alac_reference_codec.h"
#include "alac/codec/alac_status.h"

namespace lane_fakes {

inline int32_t init_out_of_memory(AlacEncoder&, const AlacFormatDescription&) { return kAlacStatusMemFull; }

inline uint32_t no_cookie_size(const AlacEncoder&, uint32_t) { return 0; }

inline uint32_t double_cookie_size(const AlacEncoder&, uint32_t) { return 48; }
inline int32_t double_cookie(const AlacEncoder& encoder, uint8_t* out, uint32_t* size) {
  uint32_t first = 24;
  if (alac_encoder_cookie(encoder, out, &first) != 0) return kAlacStatusParamError;
  std::memcpy(out + 24, out, 24);
  *size = 48;
  return kAlacStatusOk;
}

// A block whose first left sample is this value is sent in the escape form:
// a correct packet that differs from the own encoder's compressed one.
inline constexpr int16_t kDivergenceMarker = 12345;
inline int32_t divergent_encode(AlacEncoder& encoder, const AlacFormatDescription& input,
                                const AlacFormatDescription& output, const uint8_t* pcm, uint8_t* out,
                                size_t capacity, int32_t* io_bytes) {
  int16_t first = 0;
  std::memcpy(&first, pcm, sizeof first);
  const int32_t pcm_bytes = *io_bytes;
  // The real encode runs either way, so the encoder's history stays that of the stream.
  const int32_t status = alac_encoder_encode(encoder, input, output, pcm, out, capacity, io_bytes);
  if (first != kDivergenceMarker || status != kAlacStatusOk) return status;
  *io_bytes = pcm_bytes;
  const auto* samples = reinterpret_cast<const int16_t*>(pcm);
  const uint32_t frames = static_cast<uint32_t>(*io_bytes) / 4;
  const Alac352EncodeResult r = write_escape_packet(nullptr, nullptr, samples, frames, out, capacity);
  *io_bytes = static_cast<int32_t>(r.packet_bytes);
  return r.encode_ok ? kAlacStatusOk : kAlacStatusParamError;
}

// On marked blocks: a packet that decodes to something else, or no packet.
inline int32_t corrupting_encode(AlacEncoder& encoder, const AlacFormatDescription& input,
                                 const AlacFormatDescription& output, const uint8_t* pcm, uint8_t* out,
                                 size_t capacity, int32_t* io_bytes) {
  int16_t first = 0;
  std::memcpy(&first, pcm, sizeof first);
  const int32_t status = alac_encoder_encode(encoder, input, output, pcm, out, capacity, io_bytes);
  if (first == kDivergenceMarker && status == kAlacStatusOk) out[*io_bytes / 2] ^= 0x10;
  return status;
}
inline int32_t failing_encode(AlacEncoder& encoder, const AlacFormatDescription& input,
                              const AlacFormatDescription& output, const uint8_t* pcm, uint8_t* out, size_t capacity,
                              int32_t* io_bytes) {
  int16_t first = 0;
  std::memcpy(&first, pcm, sizeof first);
  if (first != kDivergenceMarker) return alac_encoder_encode(encoder, input, output, pcm, out, capacity, io_bytes);
  *io_bytes = 0;
  return kAlacStatusParamError;
}

// Off the test's own thread (that is, in an oracle worker), set-up waits
// until released and every encode is counted.
inline std::atomic<bool> g_worker_released{true};
inline std::atomic<int> g_worker_encodes{0};
inline std::thread::id g_test_thread;
inline void hold_workers() {
  g_test_thread = std::this_thread::get_id();
  g_worker_encodes = 0;
  g_worker_released = false;
}
inline int32_t held_init(AlacEncoder& encoder, const AlacFormatDescription& output) {
  while (std::this_thread::get_id() != g_test_thread && !g_worker_released.load()) std::this_thread::yield();
  return alac_encoder_init(encoder, output);
}
inline int32_t counted_encode(AlacEncoder& encoder, const AlacFormatDescription& input,
                              const AlacFormatDescription& output, const uint8_t* pcm, uint8_t* out, size_t capacity,
                              int32_t* io_bytes) {
  if (std::this_thread::get_id() != g_test_thread) g_worker_encodes.fetch_add(1);
  return alac_encoder_encode(encoder, input, output, pcm, out, capacity, io_bytes);
}
inline AlacReferenceCodec held_and_counted() {
  AlacReferenceCodec c = platform_alac_reference_codec();
  c.initialize = held_init;
  c.encode = counted_encode;
  return c;
}

inline AlacReferenceCodec with_init(int32_t (*init)(AlacEncoder&, const AlacFormatDescription&)) {
  AlacReferenceCodec c = platform_alac_reference_codec();
  c.initialize = init;
  return c;
}
inline AlacReferenceCodec without_cookie() {
  AlacReferenceCodec c = platform_alac_reference_codec();
  c.cookie_size = no_cookie_size;
  return c;
}
inline AlacReferenceCodec with_double_cookie() {
  AlacReferenceCodec c = platform_alac_reference_codec();
  c.cookie_size = double_cookie_size;
  c.cookie = double_cookie;
  return c;
}
inline AlacReferenceCodec with_encode(int32_t (*encode)(AlacEncoder&, const AlacFormatDescription&,
                                                        const AlacFormatDescription&, const uint8_t*, uint8_t*, size_t,
                                                        int32_t*)) {
  AlacReferenceCodec c = platform_alac_reference_codec();
  c.encode = encode;
  return c;
}

}  // namespace lane_fakes
