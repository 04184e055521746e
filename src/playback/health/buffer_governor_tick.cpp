#include "playback/health/buffer_governor_tick.h"

#include "pipeline/stream_binding.h"
#include "pipeline/stream_handle_snapshot.h"
#include "playback/health/health_monitor_policy.h"

BufferGovernorTickLines run_buffer_governor_tick(RuntimeBufferGovernorMachine& governor, StreamHandle& stream,
                                                 const HealthWindow& window, const BufferGovernorTick& tick) {
  const StreamHandleSnapshot g = snapshot_stream_handle(stream);
  const BufferGovernorInput input =
      make_buffer_governor_input(window, g, tick.source, tick.fail_streak, tick.graph_running_like);
  BufferGovernorTickLines lines;
  const BufferGovernorDecision d = decide_buffer_governor(governor, input, lines.decision);
  // Only the loopback capture's queue is trimmed by the governor.
  if (tick.source == SourceKind::WasapiLoopback) {
    apply_buffer_governor_decision(stream, static_cast<int32_t>(d.action), d.trim_frames, d.target_frames,
                                   d.soft_high_frames, d.hard_high_frames, d.emergency_high_frames);
  }
  if (is_governor_snapshot_tick(tick.windows)) {
    lines.snapshot = format_buffer_governor_snapshot(governor, "duVUrav WIP016H11K_BUFFER_GOVERNOR_10S") +
                     format_governor_cache_outcome(g);
  }
  return lines;
}
