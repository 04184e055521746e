#pragma once
// The layer's ALAC decoder object: set up from a magic cookie (raw 24 bytes or
// behind 'frma'/'alac' atom headers), then one packet per call to interleaved
// 16-bit PCM. Packets are outside input: every read is bounded by the packet,
// no write passes max_frames x channels, and any malformed element ends the
// call with -50. One decoder per thread.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "alac/codec/alac_config.h"

struct AlacDecoder {
  bool ready = false;
  AlacSpecificConfig config;
  std::vector<int32_t> residual_u, residual_v, signal_u, signal_v;
};

// Accepts 16-bit streams of 1 or 2 channels, compatible version 0 and frame
// lengths 1..kAlacMaxFrameLength. 0, -50 or -108.
[[nodiscard]] int32_t alac_decoder_init(AlacDecoder& decoder, const uint8_t* cookie, size_t length);
// Decodes one packet into out (room for max_frames x channels samples);
// *out_frames receives the frames written (0 on failure). 0 or -50.
[[nodiscard]] int32_t alac_decoder_decode(AlacDecoder& decoder, const uint8_t* packet, size_t length, int16_t* out,
                                          uint32_t max_frames, uint32_t channels, uint32_t* out_frames);
