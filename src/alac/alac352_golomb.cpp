/*
 * Connects the bit cursor to the shared Golomb coder through sink and source adapters. Both
 * directions take their parameters from own_params, so a block decodes only with the count and
 * escape width it was coded with.
 */
#include "alac/alac352_golomb.h"

#include "alac/codec/alac_format.h"
#include "alac/codec/alac_golomb.h"

static AlacGolombParams own_params(uint32_t count) {
  return alac_golomb_setup(kAlacDefaultMb, kAlacDefaultPb, kAlacDefaultKb, count, count, kAlacDefaultMaxRun);
}

bool encode_adaptive_golomb(Alac352BitStream& s, const int32_t* residuals, uint32_t count, uint32_t escape_width,
                            uint32_t* bits_out) {
  if (bits_out != nullptr) *bits_out = 0;
  if (escape_width < 1 || escape_width > 32 || (residuals == nullptr && count != 0) || !s.ok) return false;
  const uint64_t start = s.position;
  Alac352BitSink sink{s};
  const bool decoders_agree = alac_golomb_encode_with(sink, own_params(count), residuals, count, escape_width);
  // The count is reported after a failed coding too; an early refusal leaves it at 0.
  if (bits_out != nullptr) *bits_out = static_cast<uint32_t>(s.position - start);
  return s.ok && decoders_agree;
}

bool decode_adaptive_golomb(Alac352BitStream& s, int32_t* out, uint32_t count, uint32_t escape_width) {
  if (escape_width < 1 || escape_width > 32 || (out == nullptr && count != 0) || !s.ok) return false;
  Alac352BitSource source{s};
  const bool runs_fit = alac_golomb_decode_with(source, own_params(count), out, count, escape_width);
  // An overrun shows in the position; clearing ok makes it stick to the cursor.
  if (s.position > s.capacity * 8) s.ok = false;
  return runs_fit && s.ok;
}
