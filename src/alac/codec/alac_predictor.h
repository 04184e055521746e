#pragma once
// The ALAC adaptive predictor. A coefficient row predicts each sample from the
// ones before it; after every sample the row moves one step towards a smaller
// residual, so encoder and decoder must see the same samples in the same order
// to stay in step. Coefficient 0 weighs the newest sample. Order 0 passes the
// samples through; order 31 codes first differences. Work on caller memory.
#include <cstdint>

inline constexpr uint32_t kAlacMaxPredictorOrder = 32;

// The starting row for a given denShift: three taps, then zeros.
void alac_predictor_init_coefs(int16_t* coefs, uint32_t den_shift, uint32_t count);
// Signal to residuals; the row adapts in place. chan_bits 1..32.
void alac_predict(const int32_t* signal, int32_t* residuals, uint32_t count, int16_t* coefs, uint32_t order,
                  uint32_t chan_bits, uint32_t den_shift);
// Residuals to signal; the inverse of alac_predict from the same row.
void alac_unpredict(const int32_t* residuals, int32_t* signal, uint32_t count, int16_t* coefs, uint32_t order,
                    uint32_t chan_bits, uint32_t den_shift);
