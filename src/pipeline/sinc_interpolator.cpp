#include "pipeline/sinc_interpolator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr uint64_t kTaps = 2 * kSincHalfTaps;
constexpr uint64_t kPhases = 512;
// About 100 dB of stop-band and pass-band error for 64 taps.
constexpr double kKaiserBeta = 10.0;

// Eight taps at a time in one vector value: the compiler runs each
// multiply-add in as many lanes as the target has (two 4-lane halves on
// plain x86-64), where a loop over scalars left it to the vectoriser, which
// did not always take it. Eight partial sums side by side also keep the
// products of neighbouring taps off one long chain of additions.
constexpr uint64_t kLanes = 8;
static_assert(kTaps % kLanes == 0);
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));
constexpr uint64_t kTapVectors = kTaps / kLanes;

// Taps and samples are single precision: their rounding (about 2^-24 of full
// scale per product) stays some 40 dB under the 16-bit output's own, and a
// vector holds twice as many of them as of doubles.
using TapRow = std::array<Lanes, kTapVectors>;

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

using ExactRow = std::array<double, kTaps>;

// Row j holds the taps for a read at fraction j / kPhases past a frame,
// scaled to a gain of exactly 1 at 0 Hz; row kPhases closes the last interval.
std::vector<ExactRow> build_tap_rows() {
  std::vector<ExactRow> table(kPhases + 1);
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

// Worked out in double and rounded once, so that a step is the rounded
// difference of exact rows rather than the difference of two rounded taps.
TapTable build_tap_table() {
  const std::vector<ExactRow> exact = build_tap_rows();
  TapTable table{std::vector<TapRow>(kPhases + 1), std::vector<TapRow>(kPhases)};
  for (uint64_t j = 0; j <= kPhases; ++j) {
    for (uint64_t t = 0; t < kTaps; ++t) {
      table.rows[j][t / kLanes][t % kLanes] = static_cast<float>(exact[j][t]);
      if (j < kPhases) table.steps[j][t / kLanes][t % kLanes] = static_cast<float>(exact[j + 1][t] - exact[j][t]);
    }
  }
  return table;
}

const TapTable& tap_table() {
  static const TapTable table = build_tap_table();
  return table;
}

[[gnu::always_inline]] inline float sum_lanes(const Lanes& partial) {
  return ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
         ((partial[4] + partial[5]) + (partial[6] + partial[7]));
}

// Rounds half away from zero, as std::lround, without a call into the maths
// library for every sample.
[[gnu::always_inline]] inline int16_t to_pcm16(float value) {
  const float clamped = std::clamp(value, -32768.0f, 32767.0f);
  return static_cast<int16_t>(clamped < 0.0f ? clamped - 0.5f : clamped + 0.5f);
}

// The frames of one read; inlined into each of the copies below, which the
// compiler builds for different vector widths.
[[gnu::always_inline]] inline void read_frames(const TapTable& table, const float* left_in, const float* right_in,
                                               double first, double step, uint64_t frames, int16_t* out) {
  for (uint64_t k = 0; k < frames; ++k) {
    const double position = first + static_cast<double>(k) * step;
    const double base = std::floor(position);
    const double phase = (position - base) * kPhases;
    const auto row = std::min<uint64_t>(static_cast<uint64_t>(phase), kPhases - 1);
    const auto blend = static_cast<float>(phase - static_cast<double>(row));
    const uint64_t start = static_cast<uint64_t>(base) + 1 - kSincHalfTaps;
    // Both channels in one pass, so each blended tap serves both.
    Lanes left{};
    Lanes right{};
    for (uint64_t v = 0; v < kTapVectors; ++v) {
      const Lanes taps = table.rows[row][v] + blend * table.steps[row][v];
      Lanes samples;
      std::memcpy(&samples, left_in + start + v * kLanes, sizeof samples);
      left += taps * samples;
      std::memcpy(&samples, right_in + start + v * kLanes, sizeof samples);
      right += taps * samples;
    }
    out[2 * k] = to_pcm16(sum_lanes(left));
    out[2 * k + 1] = to_pcm16(sum_lanes(right));
  }
}

// On a processor with 256-bit vectors each group of eight taps is one
// instruction instead of two halves. Without fused multiply-adds both copies
// round alike: their outputs are the same to the bit. Chosen by a plain test
// at the first read rather than by the loader, whose early call would run
// ahead of a sanitizer's start.
[[gnu::target("avx2")]] void read_frames_wide(const TapTable& table, const float* left_in, const float* right_in,
                                              double first, double step, uint64_t frames, int16_t* out) {
  read_frames(table, left_in, right_in, first, step, frames, out);
}

void read_frames_narrow(const TapTable& table, const float* left_in, const float* right_in, double first,
                        double step, uint64_t frames, int16_t* out) {
  read_frames(table, left_in, right_in, first, step, frames, out);
}

// The calling thread's buffer of `floats` floats. It keeps its capacity from
// read to read; under AddressSanitizer the part beyond this read's window is
// poisoned, so that a read past the window is caught as it was with a buffer
// of the window's own size, instead of taking an earlier, longer window's floats.
std::vector<float>& thread_channel_buffer(size_t floats) {
  thread_local std::vector<float> channels;
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(channels.data(), channels.capacity() * sizeof(float));
#endif
  channels.resize(floats);
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(channels.data() + floats, (channels.capacity() - floats) * sizeof(float));
#endif
  return channels;
}

}  // namespace

bool sinc_copy_runs_here(SincCopy copy) {
  static const bool wide = __builtin_cpu_supports("avx2");
  return copy == SincCopy::Plain || wide;
}

void read_stereo_sinc_with(SincCopy copy, std::span<const int16_t> window, double first, double step, uint64_t frames,
                           int16_t* out) {
  const TapTable& table = tap_table();
  // Every window frame feeds up to 2 x kSincHalfTaps outputs: convert it once,
  // one channel after the other, so each output reads its taps' samples in a row.
  // The buffer is the calling thread's own and keeps its capacity: a read
  // runs for every packet on the real-time threads, which should not wait on
  // the allocator.
  const size_t window_frames = window.size() / 2;
  std::vector<float>& channels = thread_channel_buffer(2 * window_frames);
  float* const left_in = channels.data();
  float* const right_in = channels.data() + window_frames;
  for (size_t i = 0; i < window_frames; ++i) {
    left_in[i] = window[2 * i];
    right_in[i] = window[2 * i + 1];
  }
  (copy == SincCopy::Wide ? read_frames_wide : read_frames_narrow)(table, left_in, right_in, first, step, frames, out);
}

void read_stereo_sinc(std::span<const int16_t> window, double first, double step, uint64_t frames, int16_t* out) {
  const SincCopy copy = sinc_copy_runs_here(SincCopy::Wide) ? SincCopy::Wide : SincCopy::Plain;
  read_stereo_sinc_with(copy, window, first, step, frames, out);
}
