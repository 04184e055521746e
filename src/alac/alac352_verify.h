#pragma once
// The own verifiers: a packet is decoded again and compared with the PCM it
// came from before it may leave. Packets are treated as outside input: reads
// are bounded by the length and the verifiers work in fixed buffers.
#include <cstddef>
#include <cstdint>

#include "alac/alac352_encoder_state.h"

struct Alac352VerifyResult {
  bool ok = false;
  uint32_t frames = 0;  // the count, or the first mismatching frame, or 0
  const char* message = nullptr;
};

// Escape packets only.
Alac352VerifyResult verify_escape_packet(const uint8_t* packet, size_t length, const int16_t* pcm,
                                         uint32_t expected_frames);
// Packets in the reference layout (escape or compressed, mixBits 2, orders
// 1..16, denShift 9); "not_apple_mirror_compressed_candidate" for others.
Alac352VerifyResult verify_mirror_packet(const uint8_t* packet, size_t length, const int16_t* pcm,
                                         uint32_t expected_frames);
// Any packet encode_ag0_packet can produce: the reference layout, else the
// legacy layout. The state is not used.
Alac352VerifyResult verify_ag0_packet(const Alac352EncoderState* state, const uint8_t* packet, size_t length,
                                      const int16_t* pcm, uint32_t expected_frames);
