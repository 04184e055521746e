/*
 * Measures test tones in samples scaled to a full scale of 1.0, which left_channel produces from
 * interleaved 16-bit stereo. measure_spurs windows the samples, runs them through fft_in_place and
 * separates the tone from the strongest other bin; zero_crossing_frequency works in the time
 * domain instead. No state is kept between calls.
 */
#include "support/spectrum.h"

#include <algorithm>
#include <cmath>

namespace duv_test {

// The length must be a power of two; the result is not scaled by it.
void fft_in_place(std::vector<std::complex<double>>& x) {
  const size_t n = x.size();
  // Bit-reversal order: j counts with its bits mirrored, and i < j swaps each pair once. With n =
  // 8, i = 1 gives j = 4 and swaps; i = 4 gives j = 1 and does not.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> unit = std::polar(1.0, -2.0 * M_PI / static_cast<double>(len));
    for (size_t start = 0; start < n; start += len) {
      std::complex<double> w = 1.0;
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> a = x[start + k];
        const std::complex<double> b = x[start + k + len / 2] * w;
        x[start + k] = a + b;
        x[start + k + len / 2] = a - b;
        w *= unit;
      }
    }
  }
}

SpurReport measure_spurs(const std::vector<double>& mono, uint32_t rate, double tone_hz, double guard_hz) {
  // The largest power of two that fits, taken from the end: 48000 samples give n = 32768 and skip
  // the first 15232.
  size_t n = 1;
  while (n * 2 <= mono.size()) n *= 2;
  const double beta = 20.0;
  const auto i0 = [](double v) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 80; ++k) {
      term *= (v / (2.0 * k)) * (v / (2.0 * k));
      sum += term;
    }
    return sum;
  };
  std::vector<std::complex<double>> x(n);
  double window_sum = 0.0;
  double window_energy = 0.0;
  const size_t offset = mono.size() - n;
  for (size_t i = 0; i < n; ++i) {
    const double r = 2.0 * static_cast<double>(i) / static_cast<double>(n - 1) - 1.0;
    const double w = i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0(beta);
    window_sum += w;
    window_energy += w * w;
    x[i] = mono[offset + i] * w;
  }
  fft_in_place(x);
  SpurReport report;
  double tone_power = 0.0;
  for (size_t k = 0; k <= n / 2; ++k) {
    const double hz = static_cast<double>(k) * rate / static_cast<double>(n);
    const double amplitude = 2.0 * std::abs(x[k]) / window_sum;
    const double dbfs = 20.0 * std::log10(std::max(amplitude, 1e-20));
    // The window spreads the tone over several bins, so their power is summed; bins up to guard_hz
    // are no spurs, as a constant offset spreads there.
    if (std::fabs(hz - tone_hz) <= guard_hz) {
      tone_power += std::norm(x[k]);
    } else if (hz > guard_hz && dbfs > report.worst_dbfs) {
      report.worst_dbfs = dbfs;
      report.worst_hz = hz;
    }
  }
  // A sine of amplitude A leaves n * A^2 / 4 * (window energy) in one half of
  // the spectrum (Parseval).
  const double tone_amplitude = 2.0 * std::sqrt(tone_power / (static_cast<double>(n) * window_energy));
  report.tone_dbfs = 20.0 * std::log10(std::max(tone_amplitude, 1e-20));
  return report;
}

double zero_crossing_frequency(const std::vector<double>& mono, uint32_t rate) {
  double first = -1.0, last = -1.0;
  uint64_t crossings = 0;
  for (size_t i = 1; i < mono.size(); ++i) {
    if (mono[i - 1] < 0.0 && mono[i] >= 0.0) {
      // Linear interpolation between the two samples: -1 at index 4 and 3 at index 5 cross at
      // 4.25.
      const double at = static_cast<double>(i - 1) + mono[i - 1] / (mono[i - 1] - mono[i]);
      if (first < 0.0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  // Crossings bound one period fewer than their count: at 10, 110 and 210 with a rate of 44100, 2
  // * 44100 / 200 = 441 Hz.
  return static_cast<double>(crossings - 1) * rate / (last - first);
}

std::vector<double> left_channel(const std::vector<int16_t>& stereo, uint64_t from, uint64_t to) {
  const uint64_t frames = stereo.size() / 2;
  std::vector<double> left;
  for (uint64_t i = std::min(from, frames); i < std::min(to, frames); ++i) left.push_back(stereo[2 * i] / 32768.0);
  return left;
}

}  // namespace duv_test
