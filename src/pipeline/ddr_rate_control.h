#pragma once
// The state of a loopback capture's rate control: a slow proportional-integral
// loop on the live cache's level. A capture device's clock differs from the
// sender's by a few hundred ppm at most, which moves the level by a few
// frames a second; a busy machine delivers the capture in bursts, and wakes
// the sender late, which move it by thousands of frames within a fraction of
// a second. So the level the loop sees counts the frames the device made
// since the last block came as already there and the packets the sender is
// owed as already taken; its median over each second, smoothed over a few,
// is held at the level the cache stood at over its first seconds. The integral carries the
// device's offset; the read ratio moves by at most 50 ppm per second.
// A starved machine also holds frames between the device and the cache (in
// the reservoir and the queues) while a few still trickle through: then the
// cache runs dry, the sender is owed packets the level cannot account for,
// and the worker's catch-up packs most of a window's pulls into that deficit.
// Pulls made while the sender is owed well beyond its usual backlog are
// therefore not measured: the loop holds its ratio through a stall and its
// catch-up instead of winding up on them.
#include <cstdint>
#include <vector>

struct CaptureRateLoop {
  bool fed = false;
  int64_t last_feed_us = 0;
  // The sender's packet clock as the pulls see it: one packet per 352 frames
  // from the first pull on.
  bool pull_clock_started = false;
  int64_t pull_anchor_us = 0;
  uint64_t pulled_packets = 0;
  // The packets the sender is usually owed (it moves with the sender's own
  // correction), and how many pulls in a row found it owed well beyond that.
  bool owed_known = false;
  double usual_owed = 0.0;
  uint64_t catch_up_pulls = 0;
  // A stall beyond what the sender or the device is waited for ended in this
  // window: the level it leaves becomes the reference.
  bool rebase = false;
  std::vector<int64_t> window;  // the levels before the pulls of the current window
  // The level the loop holds: the median of the first windows' medians
  // (gathered in reference_medians). Unset (negative) until then.
  double reference = -1.0;
  std::vector<double> reference_medians;
  double smoothed_level = 0.0;  // the windows' medians, smoothed over a few seconds
  double integral_ppm = 0.0;
  double target_ppm = 0.0;  // where the ratio is slewing to
};

// The level the loop holds the cache at, in frames, as the cache's target
// plus how far the smoothed level stands from where it started; the cache's
// target while nothing is measured yet.
[[nodiscard]] double capture_standing_level(const CaptureRateLoop& loop, uint64_t target_frames);
