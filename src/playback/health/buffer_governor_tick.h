#pragma once
// The health monitor's buffer governor, one tick: the governor decides on a
// fresh view of the stream, a loopback capture's cache is handed the
// decision, and every tenth tick the governor's line says what it decided
// and what the cache did with its decisions.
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
  std::string snapshot;  // the ten-second line
};

[[nodiscard]] BufferGovernorTickLines run_buffer_governor_tick(RuntimeBufferGovernorMachine& governor,
                                                               StreamHandle& stream, const HealthWindow& window,
                                                               const BufferGovernorTick& tick);
