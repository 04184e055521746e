#include "alac/codec/alac_predictor.h"

namespace {

constexpr uint32_t kFirstDifferenceOrder = 31;

int32_t sign_extend(int64_t value, uint32_t bits) {
  const uint32_t shift = 32 - bits;
  return static_cast<int32_t>(static_cast<uint32_t>(value) << shift) >> shift;
}

int32_t sign_of(int32_t value) { return (value > 0) - (value < 0); }

}  // namespace

void alac_predictor_init_coefs(int16_t* coefs, uint32_t den_shift, uint32_t count) {
  if (coefs == nullptr) return;
  const int32_t den = int32_t{1} << (den_shift > 15 ? 15 : den_shift);
  const int32_t taps[3] = {38, -29, -2};
  for (uint32_t k = 0; k < count; ++k) coefs[k] = k < 3 ? static_cast<int16_t>((taps[k] * den) >> 4) : 0;
}

namespace {

// The adaptive part of a pass at a fixed order: diffs d[k] = signal[j-1-k] - top
// feed both the prediction and the row's update, so they are taken once.
// Order, Shift and Bits 0 mean "as given"; the encoder's shapes get constants.
template <bool Forward, uint32_t Order, uint32_t Shift, uint32_t Bits>
void adaptive_span(const int32_t* in, int32_t* out, uint32_t count, int16_t* coefs, uint32_t order,
                   uint32_t chan_bits, uint32_t den_shift) {
  const uint32_t n = Order != 0 ? Order : order;
  const uint32_t shift = Shift != 0 ? Shift : den_shift;
  const uint32_t bits = Bits != 0 ? Bits : chan_bits;
  const int32_t* signal = Forward ? in : out;
  const uint32_t round = den_shift == 0 ? 0u : 1u << (den_shift - 1);
  int32_t d[kAlacMaxPredictorOrder];
  // A private copy of the row stays in registers; it is stored back at the end.
  int32_t c[kAlacMaxPredictorOrder];  // 16-bit values, wrapped as the row wraps
  for (uint32_t k = 0; k < n; ++k) c[k] = coefs[k];
  for (uint32_t j = n + 1; j < count; ++j) {
    const int32_t top = signal[j - n - 1];
    uint32_t sum = 0;
    for (uint32_t k = 0; k < n; ++k) {
      d[k] = signal[j - 1 - k] - top;
      sum += static_cast<uint32_t>(c[k]) * static_cast<uint32_t>(d[k]);
    }
    const int64_t base = int64_t{top} + (static_cast<int32_t>(sum + round) >> shift);
    out[j] = sign_extend(Forward ? int64_t{in[j]} - base : int64_t{in[j]} + base, bits);
    const int32_t residual = Forward ? out[j] : in[j];
    // The row steps towards a smaller residual, oldest tap first, until the
    // residual's weighted share is used up.
    int32_t left = residual;
    if (residual > 0) {
      for (uint32_t k = n; k-- > 0;) {
        c[k] = static_cast<int16_t>(c[k] + sign_of(d[k]));
        left -= static_cast<int32_t>(n - k) * ((d[k] < 0 ? -d[k] : d[k]) >> shift);
        if (left <= 0) break;
      }
    } else if (residual < 0) {
      for (uint32_t k = n; k-- > 0;) {
        c[k] = static_cast<int16_t>(c[k] - sign_of(d[k]));
        left -= static_cast<int32_t>(n - k) * ((d[k] < 0 ? d[k] : -d[k]) >> shift);
        if (left >= 0) break;
      }
    }
  }
  for (uint32_t k = 0; k < n; ++k) coefs[k] = static_cast<int16_t>(c[k]);
}

// One pass in either direction: forward turns the signal into residuals,
// backward turns residuals into the signal. The history is always the signal.
template <bool Forward>
void run_pass(const int32_t* in, int32_t* out, uint32_t count, int16_t* coefs, uint32_t order, uint32_t chan_bits,
              uint32_t den_shift) {
  if (count == 0 || in == nullptr || out == nullptr) return;
  out[0] = in[0];
  if (order == 0) {
    for (uint32_t j = 1; j < count; ++j) out[j] = in[j];
    return;
  }
  const bool differences = order == kFirstDifferenceOrder || coefs == nullptr;
  const uint32_t warm = differences ? count : (order + 1 < count ? order + 1 : count);
  for (uint32_t j = 1; j < warm; ++j) {
    out[j] = sign_extend(Forward ? int64_t{in[j]} - in[j - 1] : int64_t{in[j]} + out[j - 1], chan_bits);
  }
  if (differences) return;
  // The encoder's shapes (orders 4 and 8, denShift 9, 17-bit channels) get
  // unrolled passes with constant shifts.
  if (den_shift == 9 && chan_bits == 17 && order == 4) {
    return adaptive_span<Forward, 4, 9, 17>(in, out, count, coefs, order, chan_bits, den_shift);
  }
  if (den_shift == 9 && chan_bits == 17 && order == 8) {
    return adaptive_span<Forward, 8, 9, 17>(in, out, count, coefs, order, chan_bits, den_shift);
  }
  adaptive_span<Forward, 0, 0, 0>(in, out, count, coefs, order, chan_bits, den_shift);
}

}  // namespace

void alac_predict(const int32_t* signal, int32_t* residuals, uint32_t count, int16_t* coefs, uint32_t order,
                  uint32_t chan_bits, uint32_t den_shift) {
  run_pass<true>(signal, residuals, count, coefs, order, chan_bits, den_shift);
}

void alac_unpredict(const int32_t* residuals, int32_t* signal, uint32_t count, int16_t* coefs, uint32_t order,
                    uint32_t chan_bits, uint32_t den_shift) {
  run_pass<false>(residuals, signal, count, coefs, order, chan_bits, den_shift);
}
