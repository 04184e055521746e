/*
 * Binds the Golomb templates to the layer's bit buffers through small adapters: one writes codes,
 * one only adds up their lengths, one reads them back. Encoding and counting run the same
 * template, so a counted size matches what is later written for the same input. The entry points
 * check their arguments first and turn the template's true or false into a status.
 */
#include "alac/codec/alac_golomb.h"

#include "alac/codec/alac_status.h"

AlacGolombParams alac_golomb_setup(uint32_t mb, uint32_t pb, uint32_t kb, uint32_t full_width,
                                   uint32_t sector_width, uint32_t max_run) {
  AlacGolombParams p;
  p.mb0 = mb;
  p.pb = pb;
  // A shift by 32 would be undefined, so kb is held at 31 before the mask is built; kb 14 gives
  // 16383.
  p.kb = kb > 31 ? 31 : kb;
  p.wb = (1u << p.kb) - 1u;
  p.fw = full_width;
  p.sw = sector_width;
  p.max_run = max_run;
  return p;
}

namespace {

struct WriterSink {
  AlacBitWriter& w;
  void put(uint32_t value, uint32_t n) { alac_bits_write(w, value, n); }
};

struct CountSink {
  uint64_t bits = 0;
  void put(uint32_t, uint32_t n) { bits += n; }
};

struct ReaderSource {
  AlacBitReader& r;
  [[nodiscard]] uint32_t peek32() const { return alac_bits_peek32(r); }
  void skip(uint32_t n) { alac_bits_skip(r, n); }
  uint32_t read(uint32_t n) { return alac_bits_read(r, n); }
  void unread(uint32_t n) { alac_bits_unread(r, n); }
};

}  // namespace

int32_t alac_golomb_encode(const AlacGolombParams& params, const int32_t* values, AlacBitWriter& writer,
                           uint32_t count, uint32_t width, uint32_t* bits_out) {
  if (bits_out != nullptr) *bits_out = 0;
  // kb 0 would make the divisor 0.
  if (width < 1 || width > 32 || params.kb == 0 || (values == nullptr && count != 0)) return kAlacStatusParamError;
  const size_t start = alac_bits_position(writer);
  WriterSink sink{writer};
  const bool decoders_agree = alac_golomb_encode_with(sink, params, values, count, width);
  // Taken before the flush and relative to start, so it covers this call's codes alone.
  if (bits_out != nullptr) *bits_out = static_cast<uint32_t>(alac_bits_position(writer) - start);
  alac_bits_flush(writer);
  // Overflow wins over a split code: an incomplete coding reports -50 whatever the values held.
  if (writer.overflow) return kAlacStatusParamError;
  return decoders_agree ? kAlacStatusOk : kAlacStatusSplitCode;
}

uint32_t alac_golomb_count(const AlacGolombParams& params, const int32_t* values, uint32_t count, uint32_t width) {
  if (width < 1 || width > 32 || params.kb == 0 || values == nullptr) return 0;
  CountSink sink;
  (void)alac_golomb_encode_with(sink, params, values, count, width);
  return static_cast<uint32_t>(sink.bits);
}

int32_t alac_golomb_decode(const AlacGolombParams& params, AlacBitReader& reader, int32_t* out, uint32_t count,
                           uint32_t width) {
  if (width < 1 || width > 32 || (out == nullptr && count != 0)) return kAlacStatusParamError;
  ReaderSource source{reader};
  // The template fails only on a zero run past the block's end; out then holds just the values
  // decoded before it.
  return alac_golomb_decode_with(source, params, out, count, width) ? kAlacStatusOk : kAlacStatusParamError;
}
