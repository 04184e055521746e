#pragma once
// The ALAC adaptive-Golomb code on the own bit cursor, with the fixed
// parameters of this module (mean 10, pb 40, kb 14). Allocation-free.
#include <cstdint>

#include "alac/alac352_bitstream.h"

// Codes count values; escape_width 1..32. bits_out (optional) receives the
// bits written. Any write failure fails the call, and so does a coding that
// holds the code decoders read differently (+32768 right after a zero run).
[[nodiscard]] bool encode_adaptive_golomb(Alac352BitStream& s, const int32_t* residuals, uint32_t count,
                                          uint32_t escape_width, uint32_t* bits_out);
// Decodes count values; fails on a read past the end or a zero run longer
// than the positions left.
[[nodiscard]] bool decode_adaptive_golomb(Alac352BitStream& s, int32_t* out, uint32_t count, uint32_t escape_width);
