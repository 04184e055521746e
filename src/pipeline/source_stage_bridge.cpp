#include "pipeline/source_stage_bridge.h"

#include <algorithm>

#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "pipeline/level_meter.h"
#include "pipeline/pcm_queues.h"
#include "rtp/rtp_pacing.h"

namespace {

constexpr int64_t kRetryNs = 1'000'000;

bool stopped(const StopFlag& stop) { return stop.load(); }

// A block read from the reservoir and the frames that were in the reservoir
// when it was read (the block's own among them), and the capture device's
// time just after the newest of those (0: none).
struct ReadBlock {
  std::vector<int16_t> samples;
  uint64_t core_frames = 0;
  uint64_t reservoir_frames = 0;
  int64_t newest_captured_ns = 0;
};

// The capture device's time of the block's first frame, in microseconds (0:
// none): the newest frame's time less the frames that stood in the
// reservoir up to it. However late the bridge reads, the device's time
// stays where the device put it.
int64_t block_captured_us(const ReadBlock& read) {
  if (read.newest_captured_ns == 0) return 0;
  return std::max<int64_t>((read.newest_captured_ns - media_frames_to_ns(read.reservoir_frames)) / 1000, 1);
}

// One block of `block_frames`; once the source is done its last frames
// leave as a shorter block, so the end of the source is played too.
ReadBlock ingest_and_read(SourceReservoir& r, uint64_t block_frames, bool producer_done) {
  ReadBlock read;
  std::lock_guard<std::mutex> lock(r.mutex);
  (void)ingest_from_fifo(r.core, r.fifo, 4 * block_frames);
  read.core_frames = hanoi_core_frames(r.core);
  read.reservoir_frames = read.core_frames + adaptive_fifo_frames(r.fifo);
  read.newest_captured_ns = r.newest_captured_ns;
  if (read.core_frames < block_frames && !producer_done) return read;
  read.samples = read_block(r.core, std::min(read.core_frames, block_frames));
  return read;
}

// The media time a capture's block is given on the schedule: none while a
// backlog the schedule gave up is handed on, else a frame less than it holds
// while the reservoir is above its level, a frame more otherwise.
uint64_t capture_scheduled_frames(const ReadBlock& read, uint64_t frames, bool handing_on_backlog) {
  if (handing_on_backlog) return 0;
  return read.reservoir_frames - frames > kCaptureReservoirLevelFrames ? frames - 1 : frames + 1;
}

// Whether a capture's block leaves as part of a given-up backlog: from a
// reservoir above the backlog mark while the schedule is on time (a
// catch-up is not a backlog) until it is down to a block above its level.
bool hand_on_capture_backlog(bool handing_on, const ReadBlock& read, uint64_t frames, const BridgeSchedule& schedule,
                             int64_t now_ns) {
  const uint64_t left = read.reservoir_frames - frames;
  if (handing_on) return left > kCaptureReservoirLevelFrames + frames;
  const bool on_time = schedule.anchored && schedule.anchor_ns + media_frames_to_ns(schedule.frames + frames) >= now_ns;
  return on_time && left > kCaptureReservoirLevelFrames + kCaptureBacklogFrames;
}

void note_accepted_block(SourceReservoir& r, uint64_t frames) {
  const uint64_t index = r.bridged_blocks.load() + 1;
  const std::string line = stamp_forensic_bridge_block(r.forensic, frames, index, capture_clock_stamp(),
                                                       std::string("hanoi_core_bridge"));
  if (!line.empty()) log_line(line);
  r.bridged_blocks.fetch_add(1);
  r.bridged_frames.fetch_add(frames);
}

}  // namespace

BridgeClock steady_bridge_clock() {
  return BridgeClock{steady_clock_ns, [](int64_t deadline_ns, const StopFlag& stop) {
                       // One sleep to the deadline: setting the stop flag ends it at once, so the
                       // bridge wakes once per block instead of in short slices to look at the flag.
                       while (!stopped(stop) && steady_clock_ns() < deadline_ns) {
                         (void)stop.wait_until_monotonic_ns(deadline_ns);
                       }
                     },
                     [](SourceReservoir& r, uint32_t events_seen, const StopFlag& stop) {
                       wait_for_reservoir_input(r.input, events_seen, stop);
                     }};
}

int64_t advance_bridge_schedule(BridgeSchedule& s, uint64_t frames, int64_t now_ns) {
  if (!s.anchored) {
    s.anchored = true;
    s.anchor_ns = now_ns;
    s.frames = 0;
  }
  s.frames += frames;
  const int64_t due = s.anchor_ns + media_frames_to_ns(s.frames);
  const int64_t latest = now_ns - kBridgeMaxCatchUpNs;
  if (due >= latest) return due;
  s.anchor_ns += latest - due;
  return latest;
}

void run_graph_source_stage_bridge(SourceReservoir& r, StreamHandle& handle, uint32_t block_frames_setting,
                                   uint64_t /*prebuffer_frames: accepted and ignored*/, const StopFlag& stop,
                                   const BridgeClock& clock) {
  const uint64_t block_frames = block_frames_setting == 0 ? 352 : block_frames_setting;
  const bool capture = [&handle] {
    std::lock_guard<std::mutex> lock(handle.mutex);
    return handle.packet_refill_source_kind == 2;
  }();
  BridgeSchedule schedule;
  bool handing_on_backlog = false;
  bool first_pass = true;
  bool first_block = true;
  bool finished = false;
  while (!stopped(stop)) {
    // Read before the look: input that lands after it has moved the count.
    const uint32_t input_events = r.input.events.load();
    const bool producer_done = r.producer_done.load();
    ReadBlock read = ingest_and_read(r, block_frames, producer_done);
    std::vector<int16_t>& block = read.samples;
    if (first_pass) {
      log_line("zeVAdez WIN015C11_GRAPH_SOURCE_STAGE_BRIDGE_START: core_frames=" + std::to_string(read.core_frames) +
               " block_frames=" + std::to_string(block_frames) +
               " prebuffer_target_ignored=true output_authority=global_graph_rtp_44100"
               " hidden_cache=StreamHandle_DDR_prime_active overwrite_oldest=true no_hard_hold=true"
               " no_soft_ramp=true source_stage_only=true airplay_mode=type96_realtime"
               " t103_bridge_accelerated=false");
      first_pass = false;
    }
    if (block.empty()) {
      if (producer_done) {
        finished = true;
        break;
      }
      clock.wait_for_input(r, input_events, stop);
      continue;
    }
    if (first_block) {
      log_line("zeVAdez METER_PATH_GUARD: source=Hanoi_core_bridge not_hot_capture_path=true"
               " tri_ring_broadcaster_preserved=true action=meter_reads_post_reservoir_block_only");
      first_block = false;
    }
    update_level_meter(block);
    const uint64_t frames = block.size() / 2;
    const int64_t now = clock.now_ns();
    const int64_t entered_ns = now - media_frames_to_ns(read.reservoir_frames);
    if (!push_pcm_captured_or_return(handle, block, static_cast<uint64_t>(std::max<int64_t>(entered_ns / 1000, 1)),
                                     block_captured_us(read))) {
      r.refused_pushes.fetch_add(1);
      {
        std::lock_guard<std::mutex> lock(r.mutex);
        return_block_to_front(r.core, block);
      }
      clock.wait_until_ns(now + kRetryNs, stop);
      continue;
    }
    note_accepted_block(r, frames);
    if (capture) handing_on_backlog = hand_on_capture_backlog(handing_on_backlog, read, frames, schedule, now);
    const uint64_t scheduled = capture ? capture_scheduled_frames(read, frames, handing_on_backlog) : frames;
    clock.wait_until_ns(advance_bridge_schedule(schedule, scheduled, now), stop);
  }
  if (finished && !stopped(stop)) {
    log_line("zeVAdez BRIDGE_EOF_FLUSH_REQUESTED: producer_done=true stop_flag=false natural_eof=true"
             " sysvad_ddr_drain=true");
    (void)request_encoder_flush(handle);
    return;
  }
  log_line(std::string("zeVAdez BRIDGE_CLOSE_FLUSH_SKIPPED: stop_flag=") + bool_text(stopped(stop)) +
           " producer_done=" + bool_text(r.producer_done.load()) +
           " rule=no_ALAC_flush_on_user_stop_or_worker_abort sysvad_ddr_prime_active=true"
           " first_packet_gate=min_start_frames");
}
