#include "pipeline/sinc_interpolator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

constexpr uint64_t kTaps = 2 * kSincHalfTaps;
constexpr uint64_t kPhases = 512;
// About 100 dB of stop-band and pass-band error for 64 taps.
constexpr double kKaiserBeta = 10.0;

using TapRow = std::array<double, kTaps>;

// The zeroth-order modified Bessel function of the first kind, by its series.
double bessel_i0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k < 40; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

double windowed_sinc(double distance) {
  const double half = static_cast<double>(kSincHalfTaps);
  if (std::fabs(distance) >= half) return 0.0;
  const double sinc = distance == 0.0 ? 1.0 : std::sin(M_PI * distance) / (M_PI * distance);
  const double r = distance / half;
  return sinc * bessel_i0(kKaiserBeta * std::sqrt(1.0 - r * r)) / bessel_i0(kKaiserBeta);
}

// Row j holds the taps for a read at fraction j / kPhases past a frame,
// scaled to a gain of exactly 1 at 0 Hz; row kPhases closes the last interval.
std::vector<TapRow> build_table() {
  std::vector<TapRow> table(kPhases + 1);
  for (uint64_t j = 0; j <= kPhases; ++j) {
    const double fraction = static_cast<double>(j) / kPhases;
    double sum = 0.0;
    for (uint64_t t = 0; t < kTaps; ++t) {
      const double distance = static_cast<double>(t) - static_cast<double>(kSincHalfTaps - 1) - fraction;
      table[j][t] = windowed_sinc(distance);
      sum += table[j][t];
    }
    for (double& tap : table[j]) tap /= sum;
  }
  return table;
}

const std::vector<TapRow>& tap_table() {
  static const std::vector<TapRow> table = build_table();
  return table;
}

int16_t to_pcm16(double value) { return static_cast<int16_t>(std::clamp(std::lround(value), -32768L, 32767L)); }

}  // namespace

void read_stereo_sinc(std::span<const int16_t> window, double first, double step, uint64_t frames, int16_t* out) {
  const std::vector<TapRow>& table = tap_table();
  TapRow taps;
  for (uint64_t k = 0; k < frames; ++k) {
    const double position = first + static_cast<double>(k) * step;
    const double base = std::floor(position);
    const double phase = (position - base) * kPhases;
    const auto row = std::min<uint64_t>(static_cast<uint64_t>(phase), kPhases - 1);
    const double blend = phase - static_cast<double>(row);
    for (uint64_t t = 0; t < kTaps; ++t) taps[t] = table[row][t] + blend * (table[row + 1][t] - table[row][t]);
    const int16_t* frame = window.data() + 2 * (static_cast<uint64_t>(base) + 1 - kSincHalfTaps);
    double left = 0.0;
    double right = 0.0;
    for (uint64_t t = 0; t < kTaps; ++t) {
      left += taps[t] * frame[2 * t];
      right += taps[t] * frame[2 * t + 1];
    }
    out[2 * k] = to_pcm16(left);
    out[2 * k + 1] = to_pcm16(right);
  }
}
