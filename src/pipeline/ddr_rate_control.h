#pragma once
// The state of a loopback capture's rate control: a slow proportional-integral
// loop on the live cache's level. A capture device's clock differs from the
// sender's by a few hundred ppm at most, which moves the level by a few
// frames a second; a busy machine delivers the capture in bursts, and wakes
// the sender late, which move it by thousands of frames within a fraction of
// a second. So the loop counts the packets the sender is owed as already
// taken, looks only at the level once a burst has caught up (the highest
// level before a pull in each second, the median of the last few seconds)
// against the level it started at, carries the device's offset in its
// integral, and moves the read ratio by at most 50 ppm per second.
#include <array>
#include <cstdint>

struct CaptureRateLoop {
  // The sender's packet clock as the pulls see it: one packet per 352 frames
  // from the first pull on.
  bool pull_clock_started = false;
  int64_t pull_anchor_us = 0;
  uint64_t pulled_packets = 0;
  uint32_t window_packets = 0;  // packets pulled in the current window
  int64_t window_peak = 0;      // the highest owed-corrected level before a pull in it
  std::array<int64_t, 5> peaks{};
  uint32_t peak_count = 0;  // windows seen, the last peaks.size() of them kept
  // The median peak of the first full set of windows: the level the loop
  // holds. Unset (negative) until then.
  double reference = -1.0;
  double integral_ppm = 0.0;
  double target_ppm = 0.0;  // where the ratio is slewing to
};

// The owed-corrected level the loop holds the cache at, in frames, as the
// cache's target plus how far the standing level stands from where it
// started; the cache's target while nothing is measured yet.
[[nodiscard]] double capture_standing_level(const CaptureRateLoop& loop, uint64_t target_frames);
