#pragma once
// 16-bit stereo matrixing: left and right become U (a weighted mid) and V
// (left minus right); mix_res 0 keeps left and right as they are. stride is the
// distance between frames in samples (2 for interleaved stereo).
#include <cstdint>

void alac_mix16(const int16_t* in, uint32_t stride, int32_t* u, int32_t* v, uint32_t count, uint32_t mix_bits,
                int32_t mix_res);
// The inverse; mix_bits above 31 is treated as 31.
void alac_unmix16(const int32_t* u, const int32_t* v, int16_t* out, uint32_t stride, uint32_t count,
                  uint32_t mix_bits, int32_t mix_res);
