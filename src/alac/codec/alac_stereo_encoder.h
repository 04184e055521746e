#pragma once
// The stereo encoding decision for 16-bit PCM, shared by the layer's encoder
// object and the program's own ALAC352 encoder so that both make the same
// packets: a mixRes search on an eighth of the block, a predictor-order search
// (4 or 8) on a thirty-second, an estimate against the escape size, then the
// final coding, which itself falls back to the escape form when it is not
// smaller or holds a code that decoders read differently. Allocates nothing; the history belongs to one stream and one thread.
#include <cstdint>

#include "alac/codec/alac_bits.h"

inline constexpr uint32_t kAlacChannelPairs = 2;
inline constexpr uint32_t kAlacCoefRows = 16;  // row r serves predictor order r + 1

// What carries over from block to block: the predictor rows adapt with every
// pass, so two encoders agree only when they have seen the same blocks.
struct AlacStereoHistory {
  bool ready = false;
  int16_t last_mix_res[kAlacChannelPairs] = {};
  int16_t coefs_u[kAlacChannelPairs][kAlacCoefRows][kAlacCoefRows] = {};
  int16_t coefs_v[kAlacChannelPairs][kAlacCoefRows][kAlacCoefRows] = {};
};

// Caller-owned arrays of at least the block's frame count each.
struct AlacStereoWork {
  int32_t* mix_u = nullptr;
  int32_t* mix_v = nullptr;
  int32_t* residual_u = nullptr;
  int32_t* residual_v = nullptr;
};

struct AlacStereoDecision {
  bool escape = false;
  uint32_t mix_res = 0;
  uint32_t num_u = 0;
  uint32_t num_v = 0;
  uint32_t bits_u = 0;       // bits of the last U coding done
  uint32_t bits_v = 0;
  uint32_t escape_bits = 0;  // escape body bits: 32 per frame + 16 (+ 32 when partial)
};

// Writes one whole packet (channel-pair element, end element, padding) for
// frames 1..frame_length of interleaved stereo PCM; a count other than
// frame_length is marked partial. The writer's overflow flag tells whether it
// fitted; its position gives the length either way.
void alac_encode_stereo16(AlacStereoHistory& history, const int16_t* pcm, uint32_t frames, uint32_t frame_length,
                          const AlacStereoWork& work, AlacBitWriter& out, AlacStereoDecision& decision);
