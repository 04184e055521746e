#pragma once
// An independent judge of a tone's purity and pitch: a plain radix-2 FFT
// under a Kaiser window (beta 20, side lobes far below anything measured)
// and a zero-crossing frequency count. Shares no code with the resamplers
// it judges.
#include <complex>
#include <cstdint>
#include <vector>

namespace duv_test {

// In place; the size is a power of two.
void fft_in_place(std::vector<std::complex<double>>& x);

struct SpurReport {
  double tone_dbfs = -400.0;   // the tone's level: all its power within the guard, so a wavering pitch reads whole
  double worst_dbfs = -400.0;  // the largest component away from the tone and from 0 Hz
  double worst_hz = 0.0;
};

// Levels in dBFS (a full-scale sine reads 0) over the last power-of-two
// samples of `mono` (-1..1); components within `guard_hz` of the tone or of
// 0 Hz belong to them.
[[nodiscard]] SpurReport measure_spurs(const std::vector<double>& mono, uint32_t rate, double tone_hz, double guard_hz);

// Frequency from the first to the last rising zero crossing, each placed
// between its two samples by linear interpolation.
[[nodiscard]] double zero_crossing_frequency(const std::vector<double>& mono, uint32_t rate);

// The left channel of interleaved 16-bit stereo (-1..1), from frame `from`
// up to frame `to` (both clamped to the frames there are).
[[nodiscard]] std::vector<double> left_channel(const std::vector<int16_t>& stereo, uint64_t from = 0,
                                               uint64_t to = UINT64_MAX);

}  // namespace duv_test
