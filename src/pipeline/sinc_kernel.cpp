#include "pipeline/sinc_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Built at -O3 and without the sanitizers (see CMakeLists.txt): under them
// every tap's load was checked, and the capture's simulations spent more
// than half their CPU on those checks. The instrumented caller checks the
// whole span the reads take and the output the writes fill instead.

namespace {

[[gnu::always_inline]] inline float sum_lanes(const SincLanes& partial) {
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
[[gnu::always_inline]] inline void read_frames(const SincTapTable& table, const float* left_in, const float* right_in,
                                               double first, double step, uint64_t frames, int16_t* out) {
  for (uint64_t k = 0; k < frames; ++k) {
    const double position = first + static_cast<double>(k) * step;
    const double base = std::floor(position);
    const double phase = (position - base) * kSincPhases;
    const auto row = std::min<uint64_t>(static_cast<uint64_t>(phase), kSincPhases - 1);
    const auto blend = static_cast<float>(phase - static_cast<double>(row));
    const uint64_t start = static_cast<uint64_t>(base) + 1 - kSincHalfTaps;
    // Both channels in one pass, so each blended tap serves both.
    SincLanes left{};
    SincLanes right{};
    for (uint64_t v = 0; v < kSincTapVectors; ++v) {
      const SincLanes taps = table.rows[row][v] + blend * table.steps[row][v];
      SincLanes samples;
      std::memcpy(&samples, left_in + start + v * kSincLanes, sizeof samples);
      left += taps * samples;
      std::memcpy(&samples, right_in + start + v * kSincLanes, sizeof samples);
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
[[gnu::target("avx2")]] void read_frames_wide(const SincTapTable& table, const float* left_in, const float* right_in,
                                              double first, double step, uint64_t frames, int16_t* out) {
  read_frames(table, left_in, right_in, first, step, frames, out);
}

void read_frames_narrow(const SincTapTable& table, const float* left_in, const float* right_in, double first,
                        double step, uint64_t frames, int16_t* out) {
  read_frames(table, left_in, right_in, first, step, frames, out);
}

}  // namespace

void read_sinc_frames(SincCopy copy, const SincTapTable& table, const float* left_in, const float* right_in,
                      double first, double step, uint64_t frames, int16_t* out) {
  (copy == SincCopy::Wide ? read_frames_wide : read_frames_narrow)(table, left_in, right_in, first, step, frames, out);
}
