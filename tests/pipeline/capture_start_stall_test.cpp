// The whole host stands still (nothing runs: the worker, the sender, the
// sound server) while the first windows after the start are gathered, on a
// device on the sender's clock whose path holds `path_ms` of its frames.
// After it the path hands over at once what the device made meanwhile and
// what its latency held, stamped by their arrival, then delivers nothing
// for that latency. Nothing was lost: from the fifth second on the ratio
// stays within 20 ppm of 1 and the cache is not primed again. A stall in
// the windows of the line's first point stood that point as high as the
// early hand-over, and the next point took the quiet after it for frames
// lost, won back at up to 1000 ppm (a 365 ms stall 2.5 s into a run on the
// real sound server read -648 ppm). Every cell: stalls of 200 and 400 ms,
// paths of 20 and 60 ms, the stall 0.25 s to 4.75 s after the gate opened.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "support/live_capture_sim.h"
#include "support/simulated_device.h"

namespace capture_start_stall_test {

constexpr int64_t kRunMs = 30'000;
constexpr int64_t kJudgedFromMs = 5'000;
constexpr double kMostPpm = 20.0;

struct StallRun {
  double worst_ppm = 0.0;
  uint64_t reprimes = 0;
};

// After a re-prime: a 600 ms loss at 60 s primes the cache again, and the
// stall comes after that gate's opening.
constexpr int64_t kLossAtMs = 60'000;
constexpr int64_t kLossMs = 600;

StallRun run_with_stall(int64_t stall_ms, int64_t path_ms, int64_t after_gate_ms, bool after_reprime) {
  live_capture_sim::CaptureSession session;
  live_capture_sim::SimulatedDevice device = live_capture_sim::device_off_by(0.0);
  device.rise_ms = static_cast<double>(path_ms);
  const uint64_t openings = after_reprime ? 2 : 1;
  const int64_t run_ms = after_reprime ? kLossAtMs + 4 * kRunMs : kRunMs;
  int64_t gate_at_ms = -1, stall_at_ms = -1;
  StallRun run;
  for (int64_t ms = 0; ms < run_ms; ++ms) {
    const int64_t now_us = 1'000'000 + ms * 1000;
    if (gate_at_ms >= 0 && stall_at_ms < 0 && ms == gate_at_ms + after_gate_ms) {
      stall_at_ms = ms;
      device.held_from_ms = ms;
      device.held_until_ms = ms + stall_ms;
    }
    if (stall_at_ms >= 0 && ms < stall_at_ms + stall_ms) continue;  // the host stands still
    const bool lost = after_reprime && ms >= kLossAtMs && ms < kLossAtMs + kLossMs;
    live_capture_sim::feed_device_blocks(device, session.cache, ms, now_us, lost);
    session.step(now_us);
    if (gate_at_ms < 0 && session.cache.prime_openings == openings && session.cache.prime_satisfied) gate_at_ms = ms;
    const double ppm = (session.cache.ratio - 1.0) * 1e6;
    const int64_t judged_from_ms = after_reprime ? stall_at_ms + stall_ms + kJudgedFromMs : kJudgedFromMs;
    if (stall_at_ms >= 0 && ms >= judged_from_ms && std::fabs(ppm) > std::fabs(run.worst_ppm)) run.worst_ppm = ppm;
  }
  run.reprimes = session.reprimes() - (openings - 1);
  return run;
}

TEST(CaptureStartStall, AHostStallWhileTheFirstWindowsAreGatheredLosesNoFrame) {
  std::string broken;
  for (const int64_t stall_ms : {200, 400}) {
    for (const int64_t path_ms : {20, 60}) {
      for (int64_t after_ms = 250; after_ms <= 4'750; after_ms += 250) {
        const StallRun run = run_with_stall(stall_ms, path_ms, after_ms, false);
        if (std::fabs(run.worst_ppm) <= kMostPpm && run.reprimes == 0) continue;
        char cell[160];
        std::snprintf(cell, sizeof cell, "\n  %lld ms stall %lld ms after the gate, path %lld ms: ratio %+.1f ppm, %llu re-primes",
                      static_cast<long long>(stall_ms), static_cast<long long>(after_ms), static_cast<long long>(path_ms),
                      run.worst_ppm, static_cast<unsigned long long>(run.reprimes));
        broken += cell;
      }
    }
  }
  EXPECT_TRUE(broken.empty()) << "cells off 1 by more than " << kMostPpm << " ppm from second 5, or primed again:"
                              << broken;
}

// The same in the first window after a re-prime's gate (its level at the
// opening stands in for the window before it): the path's early hand-over
// and its pause read as a fall from the opening, -575 to -650 ppm.
TEST(CaptureStartStall, AHostStallInTheFirstWindowAfterAReprimeLosesNoFrame) {
  std::string broken;
  for (const int64_t stall_ms : {200, 365}) {
    for (const int64_t after_ms : {100, 250, 500}) {
      const StallRun run = run_with_stall(stall_ms, 50, after_ms, true);
      if (std::fabs(run.worst_ppm) <= kMostPpm && run.reprimes == 0) continue;
      char cell[160];
      std::snprintf(cell, sizeof cell, "\n  %lld ms stall %lld ms after the gate: ratio %+.1f ppm, %llu re-primes more",
                    static_cast<long long>(stall_ms), static_cast<long long>(after_ms), run.worst_ppm,
                    static_cast<unsigned long long>(run.reprimes));
      broken += cell;
    }
  }
  EXPECT_TRUE(broken.empty()) << "cells off 1 by more than " << kMostPpm
                              << " ppm from 5 s after the stall, or primed again:" << broken;
}

}  // namespace capture_start_stall_test
