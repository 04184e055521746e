/*
 * Feeds decoded interleaved stereo PCM to a buffered stream block by block, quickly until the
 * pre-roll is filled and at media pace after that. Each round of pump_buffered_pcm cuts a block,
 * offers it until the sink takes it, books it in the counters and waits as long as the pace asks;
 * only then does the position move on. A stop or a vanished stream ends the loop early, but the
 * closing steps run just the same: the producer is marked done, the position stored and the flush
 * requested.
 */
#include "sources/buffered_file_pump.h"

#include <algorithm>

#include "core/log.h"
#include "pipeline/level_meter.h"
#include "pipeline/source_reservoir.h"
#include "sources/log_text.h"
#include "sources/media_schedule.h"

namespace {

// The pause after a refused push and after every bridge burst of the pre-roll.
constexpr int64_t kPauseNs = 1'000'000;

// The state of one pump call. Positions and totals are in stereo frames, not samples.
struct BufferedRun {
  const SenderClock& clock;
  uint64_t total = 0;
  uint64_t position = 0;
  uint64_t accepted_blocks = 0;
  uint64_t retries = 0;
  // Counts blocks offered, so it can be one ahead of accepted_blocks when the last block was not
  // taken.
  uint64_t block_counter = 0;
  bool preroll_filled = false;
  bool normal_pace_logged = false;
  bool stream_gone = false;
  // The media pace after the pre-roll, anchored at the pump's start.
  MediaSchedule schedule{};
  // The frame position of the last progress line, not a time.
  uint64_t last_periodic = 0;
};

std::string num(uint64_t value) { return std::to_string(value); }

// Pushes fresh copies of one block until it is taken; false when the stop
// flag rose or the stream can take nothing more.
bool push_until_accepted(BufferedRun& run, const BufferedPcmSink& sink, const std::vector<int16_t>& block,
                         uint64_t lane, const std::atomic<bool>& stop) {
  for (;;) {
    // A new copy for each attempt keeps the original block whole for the next one, whatever the
    // sink does with the vector it is handed.
    std::vector<int16_t> copy = block;
    const BufferedPush result = sink.push(copy);
    if (result == BufferedPush::Accepted) return true;
    if (result == BufferedPush::StreamGone) {
      run.stream_gone = true;
      log_line("qoT103 DIRECT_BUFFERED_SOURCE_STREAM_GONE: frame_pos=" + num(run.position) +
               " retries=" + num(run.retries) + " action=end_pump_stream_closed_or_without_encoder");
      return false;
    }
    // The counter runs over the whole pump, not per block, and is raised after the test: lines
    // appear at retries 1, 129, 257 and so on.
    if (run.retries++ % 128 == 0) {
      log_line("qoT103 DIRECT_BUFFERED_SOURCE_BACKPRESSURE: retries=" + num(run.retries) +
               " frame_pos=" + num(run.position) + " lane=" + num(lane) +
               " action=retry_same_internal_jumbo_no_drop no_loss_fifo=true");
    }
    run.clock.wait_until_ns(run.clock.now_ns() + kPauseNs);
    // Checked only after a refusal and its pause, so a block on offer is tried at least once. A
    // block given up here is not counted in the position.
    if (stop.load()) return false;
  }
}

void after_accept(BufferedRun& run, SourceReservoir& reservoir, const Type103BufferedPlan& plan,
                  const std::vector<int16_t>& block, uint64_t block_size, uint64_t block_end,
                  uint64_t preroll_target, std::atomic<uint64_t>* resume_position) {
  const uint64_t frames = block.size() / 2;
  update_level_meter(block);
  // Both counters rise by the same amount because the block goes straight to the sink, so their
  // difference stays as it was.
  reservoir.ingress_frames += frames;
  reservoir.bridged_frames += frames;
  reservoir.bridged_blocks += 1;
  ++run.accepted_blocks;
  // Stored before the pacing wait, so a reader sees the accepted block at once instead of after
  // the pause.
  if (resume_position != nullptr) resume_position->store(block_end);
  if (!run.preroll_filled && block_end >= preroll_target) {
    run.preroll_filled = true;
    log_line("qoT103 ACCELERATED_PREROLL_TRANSFER_FILLED: frame_pos=" + num(block_end) +
             " target_preroll_frames=" + num(plan.accelerated_preroll_frames) +
             " accepted_blocks=" + num(run.accepted_blocks) + " backpressure_retries=" + num(run.retries) +
             " next=normal_buffered_transfer");
  }
  // At least 441000 frames since the last line, ten seconds at 44100 Hz, or the end of the file.
  // The mark starts at 0, so a session resumed at frame 1000000 logs on its first block.
  if (block_end == run.total || block_end - run.last_periodic > 440999) {
    log_line("qoT103 DIRECT_BUFFERED_FILE_PUMP_PERIODIC: frame_pos=" + num(block_end) + " total_frames=" +
             num(run.total) + " percent=" + percent_text(block_end, run.total) + " accepted_blocks=" +
             num(run.accepted_blocks) + " backpressure_retries=" + num(run.retries) + " roundrobin_lane_next=" +
             num(run.block_counter % 2) + " internal_jumbo_frames=" + num(block_size) + " rtp_packet_frames=352");
    run.last_periodic = block_end;
  }
}

void pace_after(BufferedRun& run, const Type103BufferedPlan& plan, uint64_t block_start, uint64_t block_end,
                uint64_t preroll_target) {
  // Nothing follows the last block, so the flush is not delayed by a wait.
  if (block_end >= run.total) return;
  // The block's start decides: one that begins before the target and ends beyond it still counts
  // as pre-roll. With bridge_burst_blocks at 4 the pause comes after accepted blocks 4, 8 and 12;
  // the lower bound of 1 prevents a division by zero.
  if (block_start < preroll_target) {
    if (run.accepted_blocks % std::max<uint64_t>(1, plan.bridge_burst_blocks) == 0) {
      run.clock.wait_until_ns(run.clock.now_ns() + kPauseNs);
    }
    return;
  }
  if (!run.normal_pace_logged) {
    run.normal_pace_logged = true;
    log_line("qoT103 DIRECT_BUFFERED_SOURCE_NORMAL_PACE: preroll_complete=true "
             "source_now_paced_but_sender_remains_clock_owner=true");
  }
  // Only blocks that start at or after the target advance the schedule, so the pre-roll's frames
  // are not part of the media time waited for.
  run.clock.wait_until_ns(advance_media_schedule(run.schedule, block_end - block_start));
}

void log_begin(uint64_t total, const Type103BufferedPlan& plan) {
  log_line("qoT103 SEPARATE_BUFFERED_PIPELINE_BEGIN: source=file sink=StreamHandle_end_stage_spsc_dual_ring "
           "total_frames=" + num(total) + " duration_ms=" + num(total * 1000 / 44100) +
           " source_burst_frames=" + num(plan.source_burst_frames) +
           " accelerated_preroll_frames=" + num(plan.accelerated_preroll_frames) +
           " burst_rate_x1000=" + num(plan.burst_rate_x1000) +
           " switching_roundrobin_strategy=two_internal_pcm_lanes internal_jumbo_frames=" +
           num(plan.source_burst_frames) + " rtp_jumbo=false alac_packet_frames=352 live_reservoir_bypassed=true");
}

// Judged by position alone: a start at or past the end, or an empty buffer, is logged as a natural
// end.
void log_end(const BufferedRun& run) {
  log_line(std::string(run.position < run.total ? "qoT103 DIRECT_BUFFERED_STOPPED_BEFORE_EOF: "
                                                 : "qoT103 DIRECT_BUFFERED_NATURAL_EOF_REACHED: ") +
           "frame_pos=" + num(run.position) + " total_frames=" + num(run.total) +
           " accepted_blocks=" + num(run.accepted_blocks) + " backpressure_retries=" + num(run.retries) +
           " producer_done=true requesting_encoder_flush=true");
}

}  // namespace

void pump_buffered_pcm(const std::vector<int16_t>& pcm, const BufferedPcmSink& sink, SourceReservoir& reservoir,
                       const Type103BufferedPlan& plan, const std::atomic<bool>& stop, uint64_t start_frame,
                       std::atomic<uint64_t>* resume_position, const SenderClock& clock) {
  BufferedRun run{clock};
  run.total = pcm.size() / 2;
  // A start beyond the end is cut to the total, so the loop does not run and only the closing
  // steps follow.
  run.position = std::min(start_frame, run.total);
  if (resume_position != nullptr) resume_position->store(run.position);
  log_begin(run.total, plan);
  run.schedule = media_schedule_from(clock.now_ns());
  // A resumed session's receiver starts empty: its pre-roll is counted from
  // where this session starts, not from the file's start.
  const uint64_t preroll_target = std::min<uint64_t>(run.total, run.position + plan.accelerated_preroll_frames);
  // Two packets per block, and never less than 352 frames: 352 gives 704, while 0 gives 352.
  const uint64_t normal_block = std::max<uint64_t>(352, 2ULL * plan.packet_frames);
  while (run.position < run.total && !stop.load()) {
    const uint64_t size = run.position < preroll_target ? plan.source_burst_frames : normal_block;
    // The lower bound of 1 keeps the loop moving when source_burst_frames is 0; the upper one
    // shortens the last block.
    const uint64_t end = std::min(run.total, run.position + std::max<uint64_t>(1, size));
    const std::vector<int16_t> block(pcm.begin() + static_cast<ptrdiff_t>(2 * run.position),
                                     pcm.begin() + static_cast<ptrdiff_t>(2 * end));
    // The lane serves the log lines only; the sink is not told of it.
    const uint64_t lane = run.block_counter++ % 2;
    if (stop.load() || !push_until_accepted(run, sink, block, lane, stop)) break;
    after_accept(run, reservoir, plan, block, size, end, preroll_target, resume_position);
    // Must come before the position is updated, since the old position is passed as the block's
    // start.
    pace_after(run, plan, run.position, end, preroll_target);
    run.position = end;
  }
  // Set before the flush request, so that whoever handles the flush can already see that no more
  // input will come.
  reservoir.producer_done.exchange(true);
  if (resume_position != nullptr) resume_position->store(run.position);
  log_end(run);
  sink.request_flush();
}
