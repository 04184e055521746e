#pragma once
// The ALAC adaptive Golomb code: residuals coded against a running mean, with
// runs of zeros coded as one count when the mean falls low. The coding rules
// are templates over the bit cursor so that every cursor of the program codes
// the same bits; the plain functions below use the layer's bit buffers.
#include <array>
#include <bit>
#include <cstdint>

#include "alac/codec/alac_bits.h"

struct AlacGolombParams {
  uint32_t mb0 = 0;      // initial mean
  uint32_t pb = 0;       // mean adaptation rate (x/512)
  uint32_t kb = 0;       // largest k
  uint32_t wb = 0;       // zero-run divisor mask, 2^kb - 1
  uint32_t fw = 0;       // full width (frames), carried only
  uint32_t sw = 0;       // sector width (frames), carried only
  uint32_t max_run = 0;  // carried only
};

[[nodiscard]] AlacGolombParams alac_golomb_setup(uint32_t mb, uint32_t pb, uint32_t kb, uint32_t full_width,
                                                 uint32_t sector_width, uint32_t max_run);

// Codes count values; width is the escape width of a residual (1..32).
// bits_out (optional) receives the bits written. 0; -50 for a bad width or a
// writer that ran past its capacity; kAlacStatusSplitCode when the bits were
// written but hold the code decoders read differently (see
// alac_golomb_detail::decoders_split_on): such a coding must not be sent.
[[nodiscard]] int32_t alac_golomb_encode(const AlacGolombParams& params, const int32_t* values,
                                         AlacBitWriter& writer, uint32_t count, uint32_t width,
                                         uint32_t* bits_out);
// The bits alac_golomb_encode would write, without writing them.
[[nodiscard]] uint32_t alac_golomb_count(const AlacGolombParams& params, const int32_t* values, uint32_t count,
                                         uint32_t width);
// Decodes count values into out (count entries). 0, or -50 for a bad width or
// a zero run longer than the positions left. Bits past the reader's end read
// as zero; the caller judges the reader's overrun flag.
[[nodiscard]] int32_t alac_golomb_decode(const AlacGolombParams& params, AlacBitReader& reader, int32_t* out,
                                         uint32_t count, uint32_t width);

namespace alac_golomb_detail {

inline constexpr uint32_t kMaxPrefix = 9;      // a prefix of nine 1 bits announces an escape
inline constexpr uint32_t kMaxCodeBits = 25;   // longer codes are escaped instead
inline constexpr uint32_t kRunEscapeBits = 16;
inline constexpr uint32_t kMeanShift = 9;
inline constexpr uint32_t kMeanClampAbove = 0xFFFF;

inline uint32_t residual_k(uint32_t mb, uint32_t kb) {
  const uint32_t k = 31u - static_cast<uint32_t>(std::countl_zero((mb >> kMeanShift) + 3u));
  return k > kb ? kb : k;
}

// Only a low mean starts a zero run, which keeps k small; a mean wrapped by a
// hostile stream is held at 31 so that no shift passes the word.
inline uint32_t run_k(uint32_t mb) {
  const uint64_t k = static_cast<uint64_t>(std::countl_zero(mb)) + ((uint64_t{mb} + 16u) >> 6);
  if (k < 24) return 0;
  return k - 24 > 31 ? 31u : static_cast<uint32_t>(k - 24);
}

// Decoders part ways on one code: a value of +32768 right after a zero run
// (even an empty one) codes as n = 0xFFFF with zmode 1. The reference rule
// (next_mean) clamps the mean on n alone; other decoders clamp on n + zmode,
// and from there on they read every value of the block with another k. An
// encoder never writes it; the decoder keeps the reference reading.
inline bool decoders_split_on(uint32_t n, uint32_t zmode) { return zmode != 0 && n == kMeanClampAbove; }

inline uint32_t next_mean(uint32_t mb, uint32_t pb, uint32_t n, uint32_t zmode) {
  if (n > kMeanClampAbove) return kMeanClampAbove;
  return pb * (n + zmode) + mb - ((pb * mb) >> kMeanShift);
}

// A low mean after a value announces a zero-run count, unless the block ended.
inline bool run_follows(uint32_t mb, uint32_t done, uint32_t count) {
  return (mb << 2) < (1u << kMeanShift) && done < count;
}

inline uint32_t run_divisor(uint32_t k, uint32_t wb) { return ((1u << k) - 1u) & wb; }

// floor(2^40 / (2^k - 1)) + 1: x * this >> 40 is x / (2^k - 1) for x < 2^18,
// without a division (a residual code's x stays below 2^18), for k up to 20.
inline constexpr uint64_t kReciprocalLimit = uint64_t{1} << 18;
inline constexpr auto kReciprocals = [] {
  std::array<uint64_t, 32> r{};
  for (uint32_t k = 1; k < 32; ++k) r[k] = (uint64_t{1} << 40) / ((uint64_t{1} << k) - 1) + 1;
  return r;
}();

// The code of x with parameter k and divisor m; false when it must be escaped.
inline bool plain_code(uint32_t x, uint32_t m, uint32_t k, uint32_t& value, uint32_t& bits) {
  if (m == 0) return false;
  uint32_t q = 0;
  if (x < kReciprocalLimit && k <= 20 && m == (1u << k) - 1) {
    q = static_cast<uint32_t>((x * kReciprocals[k]) >> 40);
  } else {
    q = x / m;
  }
  if (q >= kMaxPrefix) return false;
  const uint32_t r = x - q * m;
  const uint32_t e = r != 0 ? 1u : 0u;
  bits = q + k + e;
  if (bits > kMaxCodeBits) return false;
  value = (((1u << q) - 1u) << (k + e)) + r + e;
  return true;
}

template <class Sink>
inline void put_code(Sink& sink, uint32_t x, uint32_t m, uint32_t k, uint32_t escape_width) {
  uint32_t value = 0;
  uint32_t bits = 0;
  if (plain_code(x, m, k, value, bits)) [[likely]] {
    sink.put(value, bits);
  } else {
    sink.put((1u << kMaxPrefix) - 1u, kMaxPrefix);
    sink.put(x, escape_width);
  }
}

template <class Source>
uint32_t get_code(Source& source, uint32_t m, uint32_t k, uint32_t escape_width) {
  const uint32_t ones = static_cast<uint32_t>(std::countl_one(source.peek32()));
  if (ones >= kMaxPrefix) {
    source.skip(kMaxPrefix);
    return source.read(escape_width);
  }
  source.skip(ones + 1);
  const uint32_t v = source.read(k);
  if (v >= 2) return ones * m + v - 1;
  source.unread(1);
  return ones * m;
}

}  // namespace alac_golomb_detail

// Sink: put(value, n). Values are coded in order; runs of zeros after a low
// mean become one count. False when the coding holds the code decoders read
// differently (it is written all the same; the caller must not send it).
template <class Sink>
bool alac_golomb_encode_with(Sink& sink, const AlacGolombParams& p, const int32_t* values, uint32_t count,
                             uint32_t width) {
  using namespace alac_golomb_detail;
  uint32_t mb = p.mb0;
  uint32_t zmode = 0;
  uint32_t c = 0;
  bool decoders_agree = true;
  while (c < count) {
    const uint32_t k = residual_k(mb, p.kb);
    const uint32_t v = static_cast<uint32_t>(values[c]);
    const uint32_t n = ((v << 1) ^ static_cast<uint32_t>(values[c] >> 31)) - zmode;
    if (decoders_split_on(n, zmode)) decoders_agree = false;
    put_code(sink, n, (1u << k) - 1u, k, width);
    ++c;
    mb = next_mean(mb, p.pb, n, zmode);
    zmode = 0;
    if (!run_follows(mb, c, count)) continue;
    uint32_t zeros = 0;
    zmode = 1;
    while (c < count && values[c] == 0) {
      ++c;
      if (++zeros >= 65535) {
        zmode = 0;
        break;
      }
    }
    put_code(sink, zeros, run_divisor(run_k(mb), p.wb), run_k(mb), kRunEscapeBits);
    mb = 0;
  }
  return decoders_agree;
}

// Source: peek32(), skip(n), read(n), unread(n). Returns false when a zero run
// would pass the end of the block.
template <class Source>
bool alac_golomb_decode_with(Source& source, const AlacGolombParams& p, int32_t* out, uint32_t count,
                             uint32_t width) {
  using namespace alac_golomb_detail;
  uint32_t mb = p.mb0;
  uint32_t zmode = 0;
  uint32_t c = 0;
  while (c < count) {
    const uint32_t k = residual_k(mb, p.kb);
    const uint32_t n = get_code(source, (1u << k) - 1u, k, width);
    const uint64_t coded = uint64_t{n} + zmode;
    const int64_t magnitude = static_cast<int64_t>((coded + 1) >> 1);
    out[c++] = static_cast<int32_t>(static_cast<uint32_t>((coded & 1) != 0 ? -magnitude : magnitude));
    mb = next_mean(mb, p.pb, n, zmode);
    zmode = 0;
    if (!run_follows(mb, c, count)) continue;
    const uint32_t zeros = get_code(source, run_divisor(run_k(mb), p.wb), run_k(mb), kRunEscapeBits);
    if (zeros > count - c) return false;
    for (uint32_t i = 0; i < zeros; ++i) out[c++] = 0;
    zmode = zeros < 65535 ? 1u : 0u;
    mb = 0;
  }
  return true;
}
