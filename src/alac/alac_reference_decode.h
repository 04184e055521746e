#pragma once
// The reference decode: the layer's decoder object, set up from a magic
// cookie, decodes one 352-frame packet, and the output must equal the source
// PCM byte for byte. Each call builds its own decoder, so several threads may
// run it at once.
#include <cstddef>
#include <cstdint>

struct AlacReferenceDecodeReport {
  uint32_t available = 0;
  uint32_t decode_requested = 0;
  uint32_t init_ok = 0;
  uint32_t decode_ok = 0;
  uint32_t frame_count_ok = 0;
  uint32_t byte_exact_ok = 0;
  uint32_t passed = 0;
  int32_t init_status = 0;
  int32_t decode_status = 0;
  uint32_t expected_frames = 0;
  uint32_t decoded_frames = 0;
  uint32_t channels = 0;
  uint32_t bit_depth = 0;
  uint32_t magic_cookie_valid = 0;
  uint32_t magic_cookie_raw24_or_valid_wrapped = 0;
  uint32_t cookie_frame_length = 0;
  uint32_t cookie_sample_rate = 0;
  uint32_t cookie_max_run = 0;
  uint8_t cookie_compatible_version = 0;
  uint8_t cookie_bit_depth = 0;
  uint8_t cookie_pb = 0;
  uint8_t cookie_mb = 0;
  uint8_t cookie_kb = 0;
  uint8_t cookie_num_channels = 0;
  uint64_t asc_len = 0;
  uint64_t alac_bytes = 0;
  uint64_t pcm_bytes = 0;
  uint64_t pcm_hash = 0;
  uint64_t decoded_hash = 0;
  const char* message = nullptr;
};

// FNV-1a 64 of length bytes in memory order (the offset basis for none).
[[nodiscard]] uint64_t alac_fnv1a64(const void* bytes, size_t length);

// The cookie verdict for a decoder of exactly frame_length frames; fills the
// report's cookie fields.
bool check_cookie_for_decoder(const uint8_t* cookie, size_t length, uint32_t frame_length,
                              AlacReferenceDecodeReport* report);
// The verdict (passed); report optional.
bool reference_decode_packet(const uint8_t* cookie, size_t cookie_length, const uint8_t* packet, size_t packet_length,
                             const int16_t* pcm, uint32_t frames, AlacReferenceDecodeReport* report);
[[nodiscard]] bool reference_decode_matches(const uint8_t* cookie, size_t cookie_length, const uint8_t* packet,
                                            size_t packet_length, const int16_t* pcm, uint32_t frames);
