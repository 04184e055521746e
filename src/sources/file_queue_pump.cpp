/*
 * Plays an audio file into the source reservoir through a bounded private queue. A producer thread
 * decodes into the queue, and the calling thread moves blocks from there to the reservoir as long
 * as it holds less than its soft maximum. Back pressure thus travels backwards: a full reservoir
 * halts the consumer, the queue fills, and the producer waits. The queue's mutex guards the
 * samples and end flags, while the progress counters are read without it. The pump ends on a stop,
 * or once the producer is done and the queue is drained; the producer is joined before the queue
 * goes out of scope.
 */
#include "sources/file_queue_pump.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "net/safe_text.h"
#include "pipeline/playback_control.h"
#include "pipeline/source_reservoir.h"
#include "platform/thread_priority.h"
#include "sources/file_queue_producer.h"
#include "sources/log_text.h"
#include "sources/private_file_queue.h"

namespace {

using Clock = std::chrono::steady_clock;
// The longest single sleep or wait of the consumer, which bounds how late it notices a stop.
constexpr auto kWaitStep = std::chrono::milliseconds(20);
constexpr uint64_t kRefillFrames = 882;  // 20 ms

struct ReservoirCounters {
  uint64_t ingress = 0, egress = 0, submitted = 0, rejected = 0;
};

// The reservoir's counters only matter here as differences: a reading is kept and subtracted from
// the next one to give the change per log line.
ReservoirCounters read_counters(const SourceReservoir& reservoir) {
  return {reservoir.ingress_frames.load(), reservoir.bridged_frames.load(), reservoir.bridged_blocks.load(),
          reservoir.refused_pushes.load()};
}

// What the consumer keeps for itself.
struct ConsumerState {
  uint64_t blocks = 0;
  uint64_t underflows = 0;
  uint64_t backpressure_sleeps = 0;
  uint64_t consumed_delta = 0;
  bool prebuffer_announced = false;
  Clock::time_point last_second_line = Clock::now();
  ReservoirCounters last_counters;
};

std::string num(uint64_t value) { return std::to_string(value); }

void log_begin(const PrivateFileQueue& q, uint64_t requested_prebuffer, bool priority_ok) {
  const FileQueueSettings& s = q.settings;
  log_line("duVUrav WIP016G_SAFE_FILE_QUEUE_PUMP_BEGIN: path=" + escape_control_bytes(q.path) + " start_frame=" + num(q.start_frame) +
           " requested_prebuffer_frames=" + num(requested_prebuffer) +
           " effective_file_prebuffer_frames=" + num(s.effective_prebuffer_frames) +
           " source_queue_low_frames=" + num(s.queue_low_frames) +
           " source_queue_target_frames=" + num(s.queue_target_frames) +
           " source_queue_refill_ceiling_frames=" + num(s.refill_ceiling_frames) +
           " source_queue_max_frames=" + num(s.queue_max_frames) +
           " reservoir_soft_max_frames=" + num(s.reservoir_soft_max_frames) +
           " producer_read_frames=" + num(s.producer_read_frames) +
           " consumer_block_frames=" + num(s.consumer_block_frames) +
           " consumer_thread_priority_above_normal=" + bool_text(priority_ok) +
           " beta1a5_experiment30_file_lab=" + bool_text(s.small_mode) + " loop_audio_file=" +
           bool_text(q.loop_audio_file) +
           " full_file_decode=false private_file_queue=true bounded_ahead_feed=true producer_playback_clock=false "
           "continuous_logical_timeline=true no_direct_overfeed_to_hanoi=true rtp_tick_owner=downstream_352_graph");
}

void log_second(PrivateFileQueue& q, SourceReservoir& reservoir, ConsumerState& c, uint64_t adaptive, uint64_t core) {
  std::string decoder;
  uint64_t queued = 0;
  bool done = false;
  {
    // Copies what the mutex guards and lets go before the long line is built, so logging does not
    // hold up the producer.
    std::lock_guard<std::mutex> lock(q.mutex);
    decoder = q.decoder_name;
    queued = queued_frames(q);
    done = q.producer_done;
  }
  const ReservoirCounters now = read_counters(reservoir);
  log_line("duVUrav WIP016G_FILE_GAP_FORENSICS_1S: decoder=" + decoder + " source_queue_frames=" + num(queued) +
           " source_queue_ms=" + num(queued * 1000 / 44100) + " adaptive_frames=" + num(adaptive) +
           " hanoi_frames=" + num(core) + " reservoir_frames=" + num(adaptive + core) +
           " reservoir_soft_max_frames=" + num(q.settings.reservoir_soft_max_frames) +
           " decoded_frame_pos=" + num(q.logical_decoded_frame) + " consumed_frame_pos=" + num(q.logical_consumed_frame) +
           " file_local_decoded_frame=" + num(q.file_local_decoded_frame) + " completed_loops=" + num(q.completed_loops) +
           " decoded_frames_delta=" + num(q.decoded_frames_delta) + " consumed_frames_delta=" + num(c.consumed_delta) +
           " read_ms_last=" + num(q.read_ms_last) + " read_ms_max_1s=" + num(q.read_ms_max_1s) +
           " producer_stalls=" + num(q.producer_stalls) + " consumer_underflows=" + num(c.underflows) +
           " reservoir_backpressure_sleeps=" + num(c.backpressure_sleeps) +
           " producer_backpressure_sleeps=" + num(q.producer_backpressure_sleeps) +
           " ingress_delta=" + num(now.ingress - c.last_counters.ingress) +
           " egress_delta=" + num(now.egress - c.last_counters.egress) +
           " submitted_blocks_delta=" + num(now.submitted - c.last_counters.submitted) +
           " rejected_blocks_delta=" + num(now.rejected - c.last_counters.rejected) + " producer_done=" + bool_text(done) +
           " producer_playback_clock=false bounded_ahead_feed=true source_remains_slave=true "
           "direct_reservoir_overfeed=false");
  // Starts the next interval. These two are shared with the producer, which adds to the first and
  // raises the second during its reads.
  q.decoded_frames_delta = 0;
  q.read_ms_max_1s = 0;
  c.consumed_delta = 0;
  c.last_counters = now;
  c.last_second_line = Clock::now();
}

// Runs after the block went to the reservoir, so the saved position covers only frames already
// handed over. The position follows the logical count, which goes on rising when the file loops.
void after_submit(PrivateFileQueue& q, SourceReservoir& reservoir, ConsumerState& c, uint64_t frames,
                  FileResumePosition* position) {
  const uint64_t consumed = (q.logical_consumed_frame += frames);
  c.consumed_delta += frames;
  ++c.blocks;
  if (position != nullptr) position->frame.store(consumed);
  if (!c.prebuffer_announced) {
    const uint64_t held = reservoir_adaptive_frames(reservoir) + reservoir_core_frames(reservoir);
    // Only announces that the prebuffer has been reached, once per run; feeding does not wait for
    // it.
    if (held >= q.settings.effective_prebuffer_frames) {
      c.prebuffer_announced = true;
      log_line("duVUrav WIP016G_SAFE_FILE_PREBUFFER_AVAILABLE: consumed_frame_pos=" + num(consumed) +
               " target_prebuffer_frames=" + num(q.settings.effective_prebuffer_frames) +
               " reservoir_frames=" + num(held) + " consumer_blocks=" + num(c.blocks) +
               " next=media_paced_reservoir_feed");
      log_line("duVUrav RC3A_AUDIO_FILE_BOUNDED_AHEAD_FEED_ACTIVE: prebuffer_complete=true "
               "producer_playback_clock=false reservoir_soft_max_frames=" +
               num(q.settings.reservoir_soft_max_frames) +
               " downstream_bridge_is_only_media_pacer=true no_catchup_burst=true");
    }
  }
  // Gives other threads a turn after every 64 blocks, as a reservoir with room lets this loop run
  // on without sleeping.
  if (c.blocks % 64 == 0) std::this_thread::yield();
}

// One step with room in the reservoir; false when the pump is over.
bool take_and_submit(PrivateFileQueue& q, SourceReservoir& reservoir, ConsumerState& c,
                     FileResumePosition* position) {
  std::vector<int16_t> block;
  bool underflow = false;
  bool room_for_a_read = false;
  {
    std::unique_lock<std::mutex> lock(q.mutex);
    // The wait may end at its deadline with nothing queued, so the stop and the queue are both
    // looked at again below.
    wait_for_file_queue_data(q, lock, Clock::now() + kWaitStep);
    if (q.stop.load()) return false;
    // Less than one stereo frame counts as empty. The producer's end is looked at only here, so
    // everything decoded is played before the pump finishes, after a decode failure too.
    if (q.queued_samples.size() < 2) {
      if (q.producer_done) return false;
      underflow = true;
    } else {
      // Takes a full block or what is left: with blocks of 352 frames, 1000 queued frames leave as
      // 352, 352 and 296.
      const uint64_t frames = std::min(q.settings.consumer_block_frames, queued_frames(q));
      const auto end = q.queued_samples.begin() + static_cast<ptrdiff_t>(2 * frames);
      block.assign(q.queued_samples.begin(), end);
      q.queued_samples.erase(q.queued_samples.begin(), end);
      // Judged under the same lock as the removal. The producer is woken only when a whole read
      // fits, which spares it a wake-up for every small block.
      room_for_a_read = file_queue_has_room_for_a_read(q);
    }
  }
  if (underflow) {
    // Logs the first underflow and then every 25th, so a long dry spell gives lines at 1, 25, 50
    // and so on.
    if (++c.underflows % 25 == 0 || c.underflows == 1) {
      log_line("duVUrav RC3A_AUDIO_FILE_LOOP_RESERVOIR_LOW: source_queue_frames=0 hanoi_frames=" +
               num(reservoir_core_frames(reservoir)) + " consumer_underflows=" + num(c.underflows) +
               " completed_loops=" + num(q.completed_loops) + " producer_done=false action=diagnostic_no_timeline_reset");
    }
    // An underflow is not an end: the caller tries again, and the wait above keeps that from
    // spinning.
    return true;
  }
  if (room_for_a_read) q.space_ready.notify_all();
  // Called without the queue's mutex, so the producer can append while the reservoir takes the
  // block.
  submit_pcm_to_reservoir(reservoir, block);
  after_submit(q, reservoir, c, block.size() / 2, position);
  return true;
}

// While the reservoir is full the bridge drains it at the media rate: sleep
// until it has room for a refill (a block, or more so that each wake-up moves
// about 20 ms), but no longer than a wait step, so a stop is seen in time.
void wait_for_reservoir_room(const PrivateFileQueue& q, uint64_t held) {
  const uint64_t soft_max = q.settings.reservoir_soft_max_frames;
  // At least one consumer block, otherwise 882 frames or a quarter of the soft maximum, whichever
  // is less. With 352-frame blocks, a soft maximum of 7056 gives 882 and one of 1408 gives 352.
  const uint64_t refill = std::max(q.settings.consumer_block_frames, std::min<uint64_t>(kRefillFrames, soft_max / 4));
  // Needs held to be at or above the soft maximum, or the unsigned subtraction wraps; consume
  // calls this only in that case. Exactly at a soft maximum of 1408 the sleep is 352 frames, about
  // 8 ms; 882 frames or more come to the cap of 20 ms.
  const auto drain = std::chrono::nanoseconds(media_frames_to_ns(held - soft_max + refill));
  std::this_thread::sleep_for(std::min<Clock::duration>(drain, kWaitStep));
}

void consume(PrivateFileQueue& q, SourceReservoir& reservoir, ConsumerState& c, FileResumePosition* position) {
  while (!q.stop.load()) {
    const uint64_t core = reservoir_core_frames(reservoir);
    const uint64_t adaptive = reservoir_adaptive_frames(reservoir);
    // Checked before each step, so the line also appears while the queue is dry or the reservoir
    // is full, though a step may delay it a little.
    if (Clock::now() - c.last_second_line > std::chrono::nanoseconds(999999999)) {
      log_second(q, reservoir, c, adaptive, core);
    }
    // Compares what is held before the block goes in, so the total can pass the soft maximum by up
    // to one block.
    if (core + adaptive < q.settings.reservoir_soft_max_frames) {
      if (!take_and_submit(q, reservoir, c, position)) return;
    } else {
      ++c.backpressure_sleeps;
      wait_for_reservoir_room(q, core + adaptive);
    }
  }
}

void log_summary(PrivateFileQueue& q, const ConsumerState& c) {
  bool end_of_file = false;
  bool open_failed = false;
  bool decode_failed = false;
  uint64_t remaining = 0;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    end_of_file = q.end_of_file;
    open_failed = q.open_failed;
    decode_failed = q.decode_failed;
    remaining = queued_frames(q);
  }
  const std::string decoded = num(q.logical_decoded_frame);
  const std::string consumed = num(q.logical_consumed_frame);
  // A decode failure takes precedence over the end of the file. A failed open has no head of its
  // own: it comes under the stopped head and is told by producer_open_failed.
  const char* head = decode_failed ? "duVUrav WIP016G_SAFE_FILE_DECODE_FAILED: "
                     : end_of_file ? "duVUrav WIP016G_SAFE_FILE_NATURAL_EOF: "
                                   : "duVUrav WIP016G_SAFE_FILE_STOPPED: ";
  log_line(std::string(head) +
           "decoded_frame_pos=" + decoded + " consumed_frame_pos=" + consumed +
           " producer_blocks=" + num(q.producer_blocks) + " consumer_blocks=" + num(c.blocks) +
           " consumer_underflows=" + num(c.underflows) + " completed_loops=" + num(q.completed_loops) +
           " loop_reopen_failures=" + num(q.loop_reopen_failures) + " logical_decoded_frame=" + decoded +
           " logical_consumed_frame=" + consumed + " remaining_private_queue_frames=" + num(remaining) +
           " producer_open_failed=" + bool_text(open_failed) +
           " producer_done=true downstream_producer_done_after_queue_drain=true");
}

}  // namespace

void run_bounded_file_queue_pump(const std::string& path, SourceReservoir& reservoir, PlaybackControl& control,
                                 uint64_t initial_block_frames, uint64_t requested_prebuffer_frames,
                                 const std::atomic<bool>& stop, uint64_t start_frame, FileResumePosition* position,
                                 bool loop_audio_file) {
  // Raises the calling thread itself, since the consumer runs on it and not on a new one.
  const bool priority_ok = set_current_thread_priority_level(1);
  std::string floor_lines;
  const FileQueueSettings settings =
      make_file_queue_settings(initial_block_frames, requested_prebuffer_frames, live_push_frames(control), floor_lines);
  PrivateFileQueue queue(path, settings, stop, loop_audio_file, start_frame);
  log_appended_text(floor_lines);
  log_begin(queue, requested_prebuffer_frames, priority_ok);
  // Set before any audio moves, so a stop during the open leaves the requested start as the resume
  // point.
  if (position != nullptr) position->frame.store(start_frame);
  ConsumerState consumer;
  // The baseline is taken before the producer starts, so the first deltas leave out what the
  // reservoir counted earlier.
  consumer.last_counters = read_counters(reservoir);
  std::thread producer(audio_file_producer_thread, std::ref(queue));
  consume(queue, reservoir, consumer, position);
  // Told only after consume has returned, when no further block will be submitted from here.
  reservoir.producer_done.exchange(true);
  if (position != nullptr) {
    position->frame.store(queue.logical_consumed_frame);
    // Zero means the length was not learned, and the value already in position is then kept.
    if (queue.file_frames != 0) position->file_frames.store(queue.file_frames);
  }
  {
    // Under the mutex, so the producer cannot miss it between its look at the stop and its sleep.
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.space_ready.notify_all();
  }
  // Cannot wait on a full queue: consume returns only after a stop, which the producer's loop
  // checks, or after the producer reported its end. The join must come before the queue is
  // destroyed, and it makes the producer's numbers final for the summary.
  producer.join();
  log_summary(queue, consumer);
}
