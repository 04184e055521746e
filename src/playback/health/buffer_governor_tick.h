#pragma once
// The health monitor's buffer governor, one tick: the governor decides on a
// fresh view of the stream and a loopback capture's cache is handed the
// decision. Every tenth decision gets the governor's line, at the tick after
// it: what it decided and what the cache has done with its decisions since.
#include <cstdint>
#include <string>

#include "fsm/buffer_governor.h"
#include "fsm/source_kind.h"
#include "pipeline/stream_handle.h"
#include "playback/health/health_lines.h"

struct BufferGovernorTick {
  SourceKind source = SourceKind::Unknown;
  uint32_t fail_streak = 0;
  bool graph_running_like = false;
  uint64_t windows = 0;  // the ticks before this one
};

// What the tick has to log; each empty when there is nothing to say.
struct BufferGovernorTickLines {
  std::string decision;  // the governor's decision text, line feed included
  std::string snapshot;  // the ten-second line, for the decision of the tick before
};

[[nodiscard]] BufferGovernorTickLines run_buffer_governor_tick(RuntimeBufferGovernorMachine& governor,
                                                               StreamHandle& stream, const HealthWindow& window,
                                                               const BufferGovernorTick& tick);
