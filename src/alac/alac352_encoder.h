#pragma once
// The own ALAC352 compressed encoder. Its main form, the parity mirror, makes
// the stereo decision of the layer's reference encoder (normal mode) on the
// same primitives and the same history, so for the same blocks both produce
// the same bytes. The older "AG0/no-predictor" layout codes left and right
// without matrixing or prediction; only the own verifier reads it. No call
// allocates, throws or logs; one state per thread.
#include <cstdint>

#include "alac/alac352_encode_result.h"
#include "alac/alac352_encoder_state.h"

// The entry point of the lane encoder, the hybrid, the oracle and the self
// test: the mirror, unless QOALAC352_DISABLE_APPLE_PARITY_MIRROR is set, or it
// failed and QOALAC352_ALLOW_LEGACY_AG0_NO_PREDICTOR_FALLBACK is set.
Alac352EncodeResult encode_ag0_packet(Alac352EncoderState& state, const int16_t* pcm, uint32_t frames, uint8_t* out,
                                      uint64_t capacity);
// The mirror alone; the caller's buffer is written only when the packet fits.
void encode_apple_parity_mirror(Alac352EncoderState& state, Alac352EncodeResult& result, const int16_t* pcm,
                                uint32_t frames, uint8_t* out, uint64_t capacity);
