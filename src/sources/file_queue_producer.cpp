/*
 * Fills a bounded queue with decoded file audio on a thread of its own, while a consumer empties
 * it. Each round waits for room, decodes outside the lock, then appends under the queue's mutex
 * and wakes the consumer. When the reader gives nothing more, the round decides between a stop, a
 * failure, the natural end and, with looping on, a reopen from frame 0. The way production ended
 * is left in flags beside producer_done, which the consumer reads under the same mutex.
 */
#include "sources/file_queue_producer.h"

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "core/mmcss_scope.h"
#include "core/text.h"
#include "net/safe_text.h"
#include "platform/process_signals.h"
#include "sources/file_block_reader.h"
#include "sources/log_text.h"

namespace {

using Clock = std::chrono::steady_clock;
// The consumer wakes the producer when a whole read fits and when it ends
// (a stop included); the bound only guards against a wake that never came.
constexpr auto kRoomWaitStep = std::chrono::milliseconds(250);

enum class ProductionEnd { Stopped, EndOfFile, OpenFailed, DecodeFailed };

// Safe to call more than once: each reason is or-ed in, so a later call with another reason cannot
// clear an earlier one. The flags change in one locked step, so a consumer that sees producer_done
// also sees why. Both conditions are notified because either side may be asleep.
void end_production(PrivateFileQueue& queue, ProductionEnd end) {
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.producer_done = true;
    queue.end_of_file = queue.end_of_file || end == ProductionEnd::EndOfFile;
    queue.open_failed = queue.open_failed || end == ProductionEnd::OpenFailed;
    queue.decode_failed = queue.decode_failed || end == ProductionEnd::DecodeFailed;
  }
  queue.data_ready.notify_all();
  queue.space_ready.notify_all();
}

// Frames the producer may decode now; 0 after a wait (full queue or stop).
uint64_t wait_for_room(PrivateFileQueue& queue, uint64_t& queued_before) {
  std::unique_lock<std::mutex> lock(queue.mutex);
  wait_for_file_queue_space(queue, lock, Clock::now() + kRoomWaitStep);
  if (queue.stop.load()) return 0;
  queued_before = queued_frames(queue);
  // Checked again after the wait, which can also end at its deadline with the queue still full.
  // The 0 sends the caller round its loop, where it looks at the stop before waiting again.
  if (!file_queue_has_room_for_a_read(queue)) {
    ++queue.producer_backpressure_sleeps;
    return 0;
  }
  // Needs queued_before to be no more than the ceiling, or the unsigned difference would wrap. The
  // result stays valid after the lock is released, because this thread alone appends and the
  // consumer can only make more room.
  const uint64_t space = queue.settings.refill_ceiling_frames - queued_before;
  // Asks for the smaller of the free space and the normal read, but at least 352 frames. With a
  // ceiling of 8820, 8000 frames queued and a read size of 1764, the space of 820 wins; with 8700
  // queued the space is 120 and the request becomes 352.
  return std::max<uint64_t>(352, std::min(space, queue.settings.producer_read_frames));
}

void timed_fill(PrivateFileQueue& queue, FileBlockReader& reader, uint64_t requested, uint64_t queued_before,
                std::vector<int16_t>& block) {
  std::string text;
  const auto begin = Clock::now();
  // Runs without the queue's mutex, so a slow decode does not keep the consumer from taking what
  // is already queued. The return value is not needed: the caller tests whether the block is
  // empty.
  fill_file_block(reader, requested, block, text);
  const auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count());
  queue.read_ms_last = ms;
  uint64_t max = queue.read_ms_max_1s.load();
  // Raises the maximum without a lock while the consumer sets it back to 0 about once a second. A
  // failed exchange reloads max, so the comparison is repeated against the current value.
  while (ms > max && !queue.read_ms_max_1s.compare_exchange_weak(max, ms)) {
  }
  if (ms >= queue.settings.stall_warn_ms) {
    ++queue.producer_stalls;
    text += "duVUrav WIP016G_DECODER_STALL: decoder=" + reader.backend + " read_ms=" + std::to_string(ms) +
            " stall_warn_ms=" + std::to_string(queue.settings.stall_warn_ms) + " requested_frames=" +
            std::to_string(requested) + " source_queue_frames_before=" + std::to_string(queued_before) +
            " decoded_frame_pos=" + std::to_string(queue.logical_decoded_frame.load()) + "\n";
  }
  log_appended_text(text);
}

void push_block(PrivateFileQueue& queue, const std::vector<int16_t>& block) {
  const uint64_t frames = block.size() / 2;
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    // Samples and position counters advance under one lock, so a consumer holding the mutex finds
    // them in step.
    queue.queued_samples.insert(queue.queued_samples.end(), block.begin(), block.end());
    queue.logical_decoded_frame += frames;
    queue.file_local_decoded_frame += frames;
    queue.decoded_frames_delta += frames;
    ++queue.producer_blocks;
  }
  queue.data_ready.notify_all();
}

void log_reopen_fail(PrivateFileQueue& queue, const char* reason) {
  const uint64_t failures = ++queue.loop_reopen_failures;
  // The index is the pass being reported, as completed_loops counts a pass only after its reopen
  // succeeded: with 2 completed, the third pass is logged as 3.
  log_line("duVUrav RC3A_AUDIO_FILE_LOOP_REOPEN_FAIL: loop_index=" + std::to_string(queue.completed_loops.load() + 1) +
           " logical_decoded_frame=" + std::to_string(queue.logical_decoded_frame.load()) +
           " failures=" + std::to_string(failures) + " reason=" + reason + " action=fail_closed_no_silent_gap");
}

// A pass over the whole file that gave no audio: an empty or undecodable
// file, or one that changed while playing. Playing on would only be silence.
void log_no_audio(PrivateFileQueue& queue, const FileBlockReader& reader) {
  log_line("duVUrav WIP016G_SAFE_FILE_NO_AUDIO_DECODED: decoder=" + reader.backend + " path=" +
           escape_control_bytes(queue.path) + " pass=" + std::to_string(queue.completed_loops.load() + 1) +
           " decoder_failed=" + bool_text(reader.failed) + " action=end_as_failure");
  if (queue.loop_audio_file) log_reopen_fail(queue, "pass_produced_no_frames");
}

// At the end of the file with looping on: true when the reader plays on from frame 0.
bool reopen_for_next_loop(PrivateFileQueue& queue, FileBlockReader& reader, uint64_t queued_before) {
  std::string text;
  const bool reopened = open_file_block_reader(reader, queue.path, 0, text);
  log_appended_text(text);
  if (!reopened) {
    log_reopen_fail(queue, "open_failed");
    return false;
  }
  const uint64_t loops = ++queue.completed_loops;
  // The length is learned from where the first completed pass ended, and later loops leave a
  // nonzero value alone. It must be read before the file-local position goes back to 0 below; the
  // logical position is not reset and keeps rising across loops.
  if (queue.file_frames == 0) queue.file_frames = queue.file_local_decoded_frame.load();
  queue.file_local_decoded_frame = 0;
  log_line("duVUrav RC3A_AUDIO_FILE_LOOP_EPOCH: completed_loop=" + std::to_string(loops) +
           " logical_decoded_frame=" + std::to_string(queue.logical_decoded_frame.load()) +
           " logical_consumed_frame=" + std::to_string(queue.logical_consumed_frame.load()) +
           " file_local_frame=0 source_queue_frames=" + std::to_string(queued_before) +
           " producer_done=false decoder_reopened=true continuous_rtp_epoch=true continuous_logical_timeline=true");
  return true;
}

// How the producer ends once the reader gave no more samples.
ProductionEnd end_of_pass(PrivateFileQueue& queue, FileBlockReader& reader, uint64_t pass_start, uint64_t pass_frames) {
  // An empty block with the reader not at its end is treated as a stop, since the file cannot be
  // said to have finished.
  if (queue.stop.load() || !file_block_reader_at_end(reader)) return ProductionEnd::Stopped;
  // Comes before the check of reader.failed so that the missing audio gets its own line. It also
  // keeps an emptied file from being reopened endlessly, because every loop pass starts at frame
  // 0.
  if (pass_frames == 0 && pass_start == 0) {
    log_no_audio(queue, reader);
    return ProductionEnd::DecodeFailed;
  }
  // A pass that broke off after giving audio ends production even with looping on; blocks already
  // queued remain for the consumer.
  if (reader.failed) return ProductionEnd::DecodeFailed;
  return ProductionEnd::EndOfFile;
}

void produce(PrivateFileQueue& queue, FileBlockReader& reader) {
  std::vector<int16_t> block;
  // A pass is one run over the file; only one from frame 0 must give audio
  // (a resume past the end legitimately gives none).
  uint64_t pass_start = queue.start_frame;
  uint64_t pass_frames = 0;
  while (!queue.stop.load()) {
    uint64_t queued_before = 0;
    const uint64_t requested = wait_for_room(queue, queued_before);
    // Zero means no room or a stop, never the end of the file, so the loop condition decides what
    // happens.
    if (requested == 0) continue;
    timed_fill(queue, reader, requested, queued_before, block);
    if (!block.empty()) {
      push_block(queue, block);
      pass_frames += block.size() / 2;
      continue;
    }
    const ProductionEnd end = end_of_pass(queue, reader, pass_start, pass_frames);
    if (end != ProductionEnd::EndOfFile || !queue.loop_audio_file) {
      end_production(queue, end);
      return;
    }
    if (!reopen_for_next_loop(queue, reader, queued_before)) {
      end_production(queue, ProductionEnd::DecodeFailed);
      return;
    }
    pass_start = 0;
    pass_frames = 0;
  }
}

void log_exit(const PrivateFileQueue& queue, const FileBlockReader& reader) {
  log_line("duVUrav WIP016G_SAFE_FILE_QUEUE_PRODUCER_EXIT: decoder=" + reader.backend +
           " decoded_frame_pos=" + std::to_string(queue.logical_decoded_frame.load()) +
           " producer_blocks=" + std::to_string(queue.producer_blocks.load()) +
           " producer_stalls=" + std::to_string(queue.producer_stalls.load()) +
           " producer_backpressure_sleeps=" + std::to_string(queue.producer_backpressure_sleeps.load()) +
           " completed_loops=" + std::to_string(queue.completed_loops.load()) +
           " loop_reopen_failures=" + std::to_string(queue.loop_reopen_failures.load()) +
           " file_local_decoded_frame=" + std::to_string(queue.file_local_decoded_frame.load()) +
           " eof=" + bool_text(file_block_reader_at_end(reader)));
}

}  // namespace

void audio_file_producer_thread(PrivateFileQueue& queue) {
  const ThreadFaultStack fault_stack;
  const MmcssScope mmcss("Audio", 0, 1);
  log_line(std::string("duVUrav RC3A_AUDIO_FILE_LOOP_MMCSS: role=file_decoder task=Audio registered=") +
           bool_text(mmcss.handle.joined) + " priority_ok=" + bool_text(mmcss.mmcss_priority_ok) +
           " fallback_priority_ok=" + bool_text(mmcss.thread_priority_ok));
  FileBlockReader reader;
  // The pointer stays valid because the pump that owns the queue joins this thread before the
  // queue is destroyed.
  reader.cancel = &queue.stop;
  std::string text;
  const bool opened = open_file_block_reader(reader, queue.path, queue.start_frame, text);
  log_appended_text(text);
  if (!opened) {
    log_line("duVUrav WIP016G_SAFE_FILE_QUEUE_PRODUCER_ABORT: decoder_open_failed no_legacy_full_decode_fallback=true");
    end_production(queue, ProductionEnd::OpenFailed);
    return;
  }
  {
    // The name is a plain string that the consumer's log copies while this thread runs, so it is
    // written under the mutex.
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.decoder_name = reader.backend;
  }
  log_line("duVUrav WIP016G_SAFE_FILE_QUEUE_PRODUCER_OPEN: decoder=" + reader.backend +
           " output=s16le_44100_stereo private_queue=true bounded=true");
  produce(queue, reader);
  // Covers the loop that left on the stop flag without reporting an end. After any other exit from
  // produce the reason is already recorded, and this call leaves it standing.
  end_production(queue, ProductionEnd::Stopped);
  // Logged before the close, while the reader still holds the state of the finished run.
  log_exit(queue, reader);
  close_file_block_reader(reader);
}
