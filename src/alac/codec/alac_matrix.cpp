/*
 * Mixes left and right into two channels and restores them exactly, provided both directions use
 * the same mix_bits and mix_res.
 */
#include "alac/codec/alac_matrix.h"

void alac_mix16(const int16_t* in, uint32_t stride, int32_t* u, int32_t* v, uint32_t count, uint32_t mix_bits,
                int32_t mix_res) {
  if (in == nullptr || u == nullptr || v == nullptr) return;
  if (mix_bits > 31) mix_bits = 31;
  // The weights add up to 2^mix_bits, so u is r plus the floored share (mix_res * v) >> mix_bits.
  // With mix_bits 2 and mix_res 1, l 10 and r 2 give u = 16 >> 2 = 4 and v = 8.
  const int64_t other = (int64_t{1} << mix_bits) - mix_res;
  for (uint32_t j = 0; j < count; ++j, in += stride) {
    const int32_t l = in[0];
    const int32_t r = in[1];
    if (mix_res != 0) {
      u[j] = static_cast<int32_t>((int64_t{mix_res} * l + other * r) >> mix_bits);
      v[j] = l - r;
    } else {
      u[j] = l;
      v[j] = r;
    }
  }
}

void alac_unmix16(const int32_t* u, const int32_t* v, int16_t* out, uint32_t stride, uint32_t count,
                  uint32_t mix_bits, int32_t mix_res) {
  if (u == nullptr || v == nullptr || out == nullptr) return;
  if (mix_bits > 31) mix_bits = 31;
  for (uint32_t j = 0; j < count; ++j, out += stride) {
    if (mix_res != 0) {
      // Taking off the same floored share cancels the rounding: 4 + 8 - (8 >> 2) = 10, then 10 - 8
      // = 2.
      const int64_t l = int64_t{u[j]} + v[j] - ((int64_t{mix_res} * v[j]) >> mix_bits);
      out[0] = static_cast<int16_t>(l);
      out[1] = static_cast<int16_t>(l - v[j]);
    } else {
      out[0] = static_cast<int16_t>(u[j]);
      out[1] = static_cast<int16_t>(v[j]);
    }
  }
}
