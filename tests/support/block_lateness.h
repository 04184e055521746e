#pragma once
// How late each device block reaches the cache on a stepped clock: a small
// seeded generator, so that a simulated run is the same on every host.
#include <cstdint>

namespace live_capture_sim {

struct Lateness {
  uint32_t seed = 12345;
  // 0 to `most` ms, evenly spread.
  int64_t next_ms(int64_t most) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int64_t>((seed >> 16) % static_cast<uint32_t>(most + 1));
  }
};

}  // namespace live_capture_sim
