#pragma once
// The pump thread's bridge of a realtime (type 96) session: takes fixed-size
// blocks from the reservoir's core, meters them, pushes them into the stream
// handle and paces them at the 44.1 kHz media clock.
#include <cstdint>
#include <functional>

#include "core/stop_flag.h"
#include "pipeline/source_reservoir.h"
#include "pipeline/stream_handle.h"

// The clock the bridge reads and waits on. Tests step a fake one.
struct BridgeClock {
  std::function<int64_t()> now_ns;  // monotonic nanoseconds
  // Returns at the deadline (at once when it has passed) or as soon as `stop` is set.
  std::function<void(int64_t deadline_ns, const StopFlag& stop)> wait_until_ns;
  // While the reservoir holds less than a block: returns once its input
  // count has moved from `events_seen` (a submit, the end of input) or `stop`
  // is set. It may return early; the bridge then looks again.
  std::function<void(SourceReservoir& reservoir, uint32_t events_seen, const StopFlag& stop)> wait_for_input;
};
[[nodiscard]] BridgeClock steady_bridge_clock();

// Lateness the schedule keeps at most: a stall longer than this is not won
// back beyond it, so a catch-up burst never exceeds a second of audio (the
// stream handle's PCM queue holds two).
inline constexpr int64_t kBridgeMaxCatchUpNs = 1'000'000'000;

// A loopback capture runs on its device's clock, not the sender's: at exactly
// 44100 frames per second the bridge would leave a fast device's excess
// piling up in the reservoir, where the live cache's rate control never sees
// it, and a slow device would leave it waiting for blocks at the device's
// cadence, which beats against the packets. So for a capture the schedule
// counts a block one frame short while more than this level stays in the
// reservoir and one frame long otherwise (about 0.28 % either way): the
// reservoir holds at the level, and the device's rate reaches the cache in
// blocks on the schedule, where the rate control follows it.
inline constexpr uint64_t kCaptureReservoirLevelFrames = 352;
// A capture's reservoir holding more than this beyond its level while the
// schedule is on time holds no drift but a backlog: the lateness the
// schedule gave up after a stall beyond kBridgeMaxCatchUpNs, or what stood
// there when the schedule was anchored. Drained a frame per block it
// would reach the live cache for minutes at 0.28 % (2,800 ppm), faster than
// the rate control can follow, and be heard as a sharp pitch; so it goes on
// at once, down to a block above the level, and the cache sees one step.
// Two blocks stay above the 10 ms fragments a sound server hands over.
inline constexpr uint64_t kCaptureBacklogFrames = 2 * 352;

// The bridge's media schedule: block deadlines anchored to the clock at
// exactly 44100 frames per second from the first block on, never restarted
// by a stall, so blocks that fell due meanwhile leave at once and the bridge
// delivers, over time, what the source delivered.
struct BridgeSchedule {
  bool anchored = false;
  int64_t anchor_ns = 0;
  uint64_t frames = 0;  // frames moved since the anchor
};
// After `frames` more were moved at `now_ns`: when the next block is due.
[[nodiscard]] int64_t advance_bridge_schedule(BridgeSchedule& schedule, uint64_t frames, int64_t now_ns);

// Runs until `stop` is set (seen at once, also in the middle of a wait), or
// until the reservoir's producer is done and its last frames have been
// pushed, the final block shorter when the source ends inside one (then it
// asks the handle to flush). While the reservoir holds less than a block it
// sleeps until the source submits more or ends, or the stop is set, with no
// deadline: the block it waits for is due already, since the schedule's wait
// comes before each look. A refused block goes back to the front of the
// core and is offered again 1 ms later. Each block is pushed with the time
// its first frame entered the reservoir (now, less what waits there), so the
// live cache's source age counts the reservoir's backlog too.
// A capture session (the handle's refill source kind 2) keeps its reservoir
// at the capture level.
// Block frames 0 means 352; the prebuffer target is accepted and ignored.
void run_graph_source_stage_bridge(SourceReservoir& reservoir, StreamHandle& handle, uint32_t block_frames,
                                   uint64_t prebuffer_frames, const StopFlag& stop,
                                   const BridgeClock& clock = steady_bridge_clock());
