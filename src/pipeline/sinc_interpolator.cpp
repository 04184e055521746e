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

// Partial sums of a dot product that run side by side, so that the products
// of neighbouring taps can be added in vector lanes instead of one long chain.
constexpr uint64_t kLanes = 8;
static_assert(kTaps % kLanes == 0);

using TapRow = std::array<double, kTaps>;

// Each phase's taps and how much each tap moves to the next phase, so a read
// between phases costs one multiply-add per tap.
struct TapTable {
  std::vector<TapRow> rows;
  std::vector<TapRow> steps;
};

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
std::vector<TapRow> build_tap_rows() {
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

TapTable build_tap_table() {
  TapTable table{build_tap_rows(), std::vector<TapRow>(kPhases)};
  for (uint64_t j = 0; j < kPhases; ++j) {
    for (uint64_t t = 0; t < kTaps; ++t) table.steps[j][t] = table.rows[j + 1][t] - table.rows[j][t];
  }
  return table;
}

const TapTable& tap_table() {
  static const TapTable table = build_tap_table();
  return table;
}

double dot_taps(const TapRow& taps, const double* samples) {
  std::array<double, kLanes> partial{};
  for (uint64_t t = 0; t < kTaps; t += kLanes) {
    for (uint64_t lane = 0; lane < kLanes; ++lane) partial[lane] += taps[t + lane] * samples[t + lane];
  }
  return ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
         ((partial[4] + partial[5]) + (partial[6] + partial[7]));
}

int16_t to_pcm16(double value) { return static_cast<int16_t>(std::clamp(std::lround(value), -32768L, 32767L)); }

}  // namespace

void read_stereo_sinc(std::span<const int16_t> window, double first, double step, uint64_t frames, int16_t* out) {
  const TapTable& table = tap_table();
  // Every window frame feeds up to 2 x kSincHalfTaps outputs: convert it once,
  // one channel after the other, so each output reads its taps' samples in a row.
  const size_t window_frames = window.size() / 2;
  std::vector<double> channels(2 * window_frames);
  double* const left_in = channels.data();
  double* const right_in = channels.data() + window_frames;
  for (size_t i = 0; i < window_frames; ++i) {
    left_in[i] = window[2 * i];
    right_in[i] = window[2 * i + 1];
  }
  TapRow taps;
  for (uint64_t k = 0; k < frames; ++k) {
    const double position = first + static_cast<double>(k) * step;
    const double base = std::floor(position);
    const double phase = (position - base) * kPhases;
    const auto row = std::min<uint64_t>(static_cast<uint64_t>(phase), kPhases - 1);
    const double blend = phase - static_cast<double>(row);
    for (uint64_t t = 0; t < kTaps; ++t) taps[t] = table.rows[row][t] + blend * table.steps[row][t];
    const uint64_t start = static_cast<uint64_t>(base) + 1 - kSincHalfTaps;
    out[2 * k] = to_pcm16(dot_taps(taps, left_in + start));
    out[2 * k + 1] = to_pcm16(dot_taps(taps, right_in + start));
  }
}
