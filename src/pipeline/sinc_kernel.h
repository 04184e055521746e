#pragma once
// The sinc reader's inner loop and the table it reads (sinc_interpolator.cpp
// builds the table and checks what the loop will read). The loop is built
// without the sanitizers' checks, which would test every tap's load.
#include <array>
#include <cstdint>
#include <vector>

inline constexpr uint64_t kSincHalfTaps = 32;
inline constexpr uint64_t kSincTaps = 2 * kSincHalfTaps;
inline constexpr uint64_t kSincPhases = 512;

// Eight taps at a time in one vector value: the compiler runs each
// multiply-add in as many lanes as the target has (two 4-lane halves on
// plain x86-64), where a loop over scalars left it to the vectoriser, which
// did not always take it. Eight partial sums side by side also keep the
// products of neighbouring taps off one long chain of additions.
inline constexpr uint64_t kSincLanes = 8;
static_assert(kSincTaps % kSincLanes == 0);
using SincLanes = float __attribute__((vector_size(kSincLanes * sizeof(float))));
inline constexpr uint64_t kSincTapVectors = kSincTaps / kSincLanes;

// Taps and samples are single precision: their rounding (about 2^-24 of full
// scale per product) stays some 40 dB under the 16-bit output's own, and a
// vector holds twice as many of them as of doubles.
using SincTapRow = std::array<SincLanes, kSincTapVectors>;

// Each phase's taps and how much each tap moves to the next phase, so a read
// between phases costs one multiply-add per tap.
struct SincTapTable {
  std::vector<SincTapRow> rows;   // kSincPhases + 1
  std::vector<SincTapRow> steps;  // kSincPhases
};

// The two builds of the loop: for any x86-64 processor, and for one with
// 256-bit vectors.
enum class SincCopy { Plain, Wide };

// Writes `frames` stereo frames to `out`, frame k read at first + k * step
// from the channels' floats. The reads must lie within both channels and the
// writes within `out`: the caller checks that, once for all of them.
void read_sinc_frames(SincCopy copy, const SincTapTable& table, const float* left_in, const float* right_in,
                      double first, double step, uint64_t frames, int16_t* out);
