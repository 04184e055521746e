#pragma once
// A capture device on a stepped clock, for the tests that drive a live cache
// over simulated minutes: it makes a 441-frame block every block's time at
// its own rate, and each block reaches the cache 0 to `jitter_ms` later, in
// order, drawn from a small seeded generator so that a run is the same on
// every host; the path's latency may rise by a few milliseconds over a
// stretch of the run.
#include <algorithm>
#include <cstdint>

#include "pipeline/ddr_cache.h"

namespace live_capture_sim {

struct Lateness {
  uint32_t seed = 12345;
  // 0 to `most` ms, evenly spread.
  int64_t next_ms(int64_t most) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int64_t>((seed >> 16) % static_cast<uint32_t>(most + 1));
  }
};

inline constexpr uint64_t kDeviceBlockFrames = 441;

struct SimulatedDevice {
  double frames_per_second = 44100.0;
  int64_t jitter_ms = 3;
  Lateness lateness;
  uint64_t frames = 0;      // made so far
  int64_t arrival_ms = -1;  // when the due block reaches the cache, once drawn
  // The capture path holds every block made from held_from_ms until
  // held_until_ms (a stall), and then hands them over at once.
  int64_t held_from_ms = -1, held_until_ms = -1;
  // The path's latency rises by rise_ms, evenly from rise_from_ms on over
  // rise_over_ms (a sound server settling on how far ahead it renders).
  double rise_ms = 0.0;
  int64_t rise_from_ms = 0, rise_over_ms = 1;
  // And falls back by as much, evenly from fall_from_ms on over
  // fall_over_ms (never, while fall_from_ms is negative).
  int64_t fall_from_ms = -1, fall_over_ms = 1;
};

// The latency the path adds at `ms` beyond its jitter.
inline int64_t added_latency_ms(const SimulatedDevice& device, int64_t ms) {
  const auto share = [ms](int64_t from_ms, int64_t over_ms) {
    return std::clamp(static_cast<double>(ms - from_ms) / static_cast<double>(over_ms), 0.0, 1.0);
  };
  const double fallen = device.fall_from_ms < 0 ? 0.0 : share(device.fall_from_ms, device.fall_over_ms);
  return static_cast<int64_t>(device.rise_ms * (share(device.rise_from_ms, device.rise_over_ms) - fallen));
}

// A device whose clock runs `ppm` faster than the sender's.
inline SimulatedDevice device_off_by(double ppm, int64_t jitter_ms = 3) {
  SimulatedDevice device;
  device.frames_per_second = 44100.0 * (1.0 + ppm * 1e-6);
  device.jitter_ms = jitter_ms;
  return device;
}

// Feeds the cache every block the device has made by `ms` that has reached
// it; a paused device's blocks are made by no one and never come.
inline void feed_device_blocks(SimulatedDevice& device, DdrCache& cache, int64_t ms, int64_t now_us, bool paused) {
  static const PcmBlock silence(2 * kDeviceBlockFrames, 0);
  const double now = static_cast<double>(ms) / 1000.0;
  while (static_cast<double>(device.frames + kDeviceBlockFrames) <= now * device.frames_per_second) {
    if (paused) {
      device.frames += kDeviceBlockFrames;
      continue;
    }
    if (device.arrival_ms < 0) {
      const double made_ms =
          static_cast<double>(device.frames + kDeviceBlockFrames) * 1000.0 / device.frames_per_second;
      const bool held = made_ms >= static_cast<double>(device.held_from_ms) &&
                        made_ms < static_cast<double>(device.held_until_ms);
      // The path's latency counts from when the block was made, which may
      // lie blocks before the one ahead of it arrived.
      const auto made = static_cast<int64_t>(made_ms);
      device.arrival_ms = held ? device.held_until_ms
                               : std::max(ms, made + added_latency_ms(device, made)) +
                                     device.lateness.next_ms(device.jitter_ms);
    }
    if (device.arrival_ms > ms) break;
    device.arrival_ms = -1;
    feed_ddr_cache(cache, silence,
                   PcmBlockInfo{device.frames, static_cast<uint32_t>(kDeviceBlockFrames),
                                static_cast<uint64_t>(now_us), true, true},
                   now_us);
    device.frames += kDeviceBlockFrames;
  }
}

}  // namespace live_capture_sim
