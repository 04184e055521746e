#pragma once
// The hybrid send policy: per packet, a compressed packet of the own encoder
// leaves only when compressed sending was asked for, the packet decoded back
// to its PCM, and the oracle rule holds; otherwise the escape packet goes out
// (or nothing, when the caller forbids the fallback). Also the encoder's fixed
// readiness flags. Environment switches are read with env_flag_yes at every
// call. Allocation-free; the state must not be in use on another thread.
#include <cstdint>

#include "alac/alac352_encode_result.h"
#include "alac/alac352_encoder_state.h"

struct Alac352HybridPolicy {
  uint8_t analyze_candidate = 0;
  uint8_t require_external_oracle = 0;
  uint8_t allow_escape_fallback = 0;
  uint8_t request_compressed_send = 0;
  uint8_t allow_internal_oracle = 0;
};

struct Alac352RuntimeFlags {
  uint8_t own_ready = 0;
  uint8_t escape_ok = 0;
  uint8_t predictor_rice_connected = 0;
  uint8_t compressed_send_requires_oracle = 0;
  uint8_t compressed_send_enabled = 0;
  uint8_t heap_alloc_hot_path = 0;
  uint8_t ffmpeg_used = 0;
  uint8_t apple_fallback = 0;
  uint8_t spare[2] = {};
};
static_assert(sizeof(Alac352RuntimeFlags) == 10);

Alac352RuntimeFlags alac352_runtime_flags(Alac352RuntimeFlags* flags);
// A cheap Rice size estimate of a compressed candidate (frames 1..352).
void estimate_rice_candidate(const int16_t* pcm, uint32_t frames, Alac352EncodeResult& result);
Alac352EncodeResult encode_hybrid_packet(Alac352EncoderState& state, Alac352EncodeResult* result, const int16_t* pcm,
                                         uint32_t frames, uint8_t* out, uint64_t capacity,
                                         const Alac352HybridPolicy& policy);
