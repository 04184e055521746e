#include "platform/alac/alac_predictor.h"

namespace {

constexpr uint32_t kFirstDifferenceOrder = 31;

int32_t sign_extend(int64_t value, uint32_t bits) {
  const uint32_t shift = 32 - bits;
  return static_cast<int32_t>(static_cast<uint32_t>(value) << shift) >> shift;
}

int32_t sign_of(int32_t value) { return (value > 0) - (value < 0); }

// Prediction of sample j from the order samples before it, relative to the
// sample just before those. Sums wrap at 32 bits as the format's reference does.
int32_t predicted_offset(const int32_t* history, int32_t top, const int16_t* coefs, uint32_t order,
                         uint32_t den_shift) {
  int64_t sum = 0;
  for (uint32_t k = 0; k < order; ++k) sum += int64_t{coefs[k]} * (int64_t{history[-int64_t{k}]} - top);
  const uint32_t round = den_shift == 0 ? 0u : 1u << (den_shift - 1);
  return static_cast<int32_t>(static_cast<uint32_t>(sum) + round) >> den_shift;
}

// Moves the row after a residual, oldest tap first, until the residual's
// weighted share is used up.
void adapt(int16_t* coefs, uint32_t order, const int32_t* history, int32_t top, int32_t residual,
           uint32_t den_shift) {
  const int32_t direction = sign_of(residual);
  if (direction == 0) return;
  int64_t left = residual;
  for (uint32_t k = order; k-- > 0;) {
    const int32_t diff = top - history[-int64_t{k}];
    const int32_t step = sign_of(diff) * direction;
    coefs[k] = static_cast<int16_t>(coefs[k] - step);
    left -= int64_t{order - k} * ((step * diff) >> den_shift);
    if (direction > 0 ? left <= 0 : left >= 0) break;
  }
}

}  // namespace

void alac_predictor_init_coefs(int16_t* coefs, uint32_t den_shift, uint32_t count) {
  if (coefs == nullptr) return;
  const int32_t den = int32_t{1} << (den_shift > 15 ? 15 : den_shift);
  const int32_t taps[3] = {38, -29, -2};
  for (uint32_t k = 0; k < count; ++k) coefs[k] = k < 3 ? static_cast<int16_t>((taps[k] * den) >> 4) : 0;
}

namespace {

// One pass in either direction: forward turns the signal into residuals,
// backward turns residuals into the signal. The history is always the signal.
template <bool Forward>
void run_pass(const int32_t* in, int32_t* out, uint32_t count, int16_t* coefs, uint32_t order, uint32_t chan_bits,
              uint32_t den_shift) {
  if (count == 0 || in == nullptr || out == nullptr) return;
  const int32_t* signal = Forward ? in : out;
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
  for (uint32_t j = order + 1; j < count; ++j) {
    const int32_t top = signal[j - order - 1];
    const int32_t* history = signal + j - 1;
    const int64_t base = int64_t{top} + predicted_offset(history, top, coefs, order, den_shift);
    out[j] = sign_extend(Forward ? int64_t{in[j]} - base : int64_t{in[j]} + base, chan_bits);
    adapt(coefs, order, history, top, Forward ? out[j] : in[j], den_shift);
  }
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
