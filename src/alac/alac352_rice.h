#pragma once
// The Rice residual self test: a fixed battery of first-difference Rice codes
// (not the ALAC adaptive-Golomb code) whose verdict every own encode call
// reports. Deterministic, allocation-free, any thread.
#include <cstdint>

#include "alac/alac352_bitstream.h"

struct RiceSelftestResult {
  bool ok = false;
  uint32_t tests = 0;         // cases run
  uint32_t bits = 0;          // bits written by all cases run
  int32_t failing_case = 0;   // from 1; 0 when all passed
  const char* message = nullptr;
};

// Zigzag value, then z >> k zero bits, a 1 bit and the low k bits of z.
// Both refuse k above 30 and a null array.
[[nodiscard]] bool rice_encode(Alac352BitStream& s, const int32_t* values, uint32_t count, uint32_t k);
[[nodiscard]] bool rice_decode(Alac352BitStream& s, int32_t* values, uint32_t count, uint32_t k);
// One case: the first difference of count (1..352) samples coded with k and
// decoded again; the bits written are added to result.
[[nodiscard]] bool rice_roundtrip_case(const int16_t* samples, uint32_t count, uint32_t k,
                                       RiceSelftestResult* result);
// The four patterns at k 0..8, stopping at the first failing case.
RiceSelftestResult run_rice_residual_selftest(RiceSelftestResult* result);
// The battery's verdict as every encode call reports it: the battery runs
// once per process, on the first call (from any thread), since nothing can
// change the verdict later.
[[nodiscard]] bool rice_selftest_verdict();
// How often the battery has run in this process.
[[nodiscard]] uint64_t rice_selftest_runs();
