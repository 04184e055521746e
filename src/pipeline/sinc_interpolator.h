#pragma once
// Band-limited reading of interleaved int16 stereo at fractional frame
// positions, for read ratios near 1 (the live cache's rate control): a
// Kaiser-windowed sinc of 2 x kSincHalfTaps taps whose coefficients come from
// a table of phases, interpolated between neighbouring phases. Its error on
// a tone up to ~19 kHz stays near -100 dB, where linear interpolation leaves
// 30-40 dB of signal to error. Pure; any thread.
#include <cstdint>
#include <span>

#include "pipeline/sinc_kernel.h"

// Writes `frames` stereo frames to `out`; frame k is read at window position
// first + k * step. A read at position p uses the window's frames
// floor(p) - kSincHalfTaps + 1 .. floor(p) + kSincHalfTaps, which the caller
// provides: positions must lie in [kSincHalfTaps - 1, window frames - kSincHalfTaps - 1].
void read_stereo_sinc(std::span<const int16_t> window, double first, double step, uint64_t frames, int16_t* out);

// The two builds of the reader (SincCopy): read_stereo_sinc takes the wide
// one wherever the processor has it; both must give the same output to the bit.
[[nodiscard]] bool sinc_copy_runs_here(SincCopy copy);
// read_stereo_sinc through the given copy, which must run here.
void read_stereo_sinc_with(SincCopy copy, std::span<const int16_t> window, double first, double step, uint64_t frames,
                           int16_t* out);
