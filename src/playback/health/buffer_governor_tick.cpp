#include "playback/health/buffer_governor_tick.h"

#include "pipeline/stream_binding.h"
#include "pipeline/stream_handle_snapshot.h"
#include "playback/health/health_monitor_policy.h"

BufferGovernorTickLines run_buffer_governor_tick(RuntimeBufferGovernorMachine& governor, StreamHandle& stream,
                                                 const HealthWindow& window, const BufferGovernorTick& tick) {
  const StreamHandleSnapshot g = snapshot_stream_handle(stream);
  BufferGovernorTickLines lines;
  // The cache acts on a decision as its blocks come in, after the tick that
  // made it: the line for the decision of a snapshot tick is written at the
  // next tick, before that one decides, with the cache's figures after a
  // second of that decision.
  if (tick.windows > 0 && is_governor_snapshot_tick(tick.windows - 1)) {
    lines.snapshot = format_buffer_governor_snapshot(governor, "duVUrav WIP016H11K_BUFFER_GOVERNOR_10S") +
                     format_governor_cache_outcome(g);
  }
  const BufferGovernorInput input =
      make_buffer_governor_input(window, g, tick.source, tick.fail_streak, tick.graph_running_like);
  const BufferGovernorDecision d = decide_buffer_governor(governor, input, lines.decision);
  // Only the loopback capture's queue is trimmed by the governor.
  if (tick.source == SourceKind::WasapiLoopback) {
    apply_buffer_governor_decision(stream, static_cast<int32_t>(d.action), d.trim_frames, d.target_frames,
                                   d.soft_high_frames, d.hard_high_frames, d.emergency_high_frames);
  }
  return lines;
}
