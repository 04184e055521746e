/*
 * Plays an audio file into the reservoir by one of two routes. The block pump takes the file when
 * the caller asks for it or when the whole-file decode reports it too long; otherwise the decoded
 * samples are cut into blocks here. Each block is submitted, its end is stored as the resume
 * position, and the thread then waits for the time the schedule gives. The stop flag is looked at
 * between blocks, and the producer-done flag is raised on the early exits as well as at the end.
 */
#include "sources/paced_file_source.h"

#include <algorithm>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "pipeline/playback_control.h"
#include "pipeline/source_reservoir.h"
#include "sources/file_decode_ahead.h"
#include "sources/file_queue_pump.h"
#include "sources/log_text.h"
#include "sources/media_schedule.h"
#include "sources/whole_file_decode.h"

namespace {

// State of one whole-file playback. The samples and the clock are held by reference and must
// outlive it. Positions and sizes count frames, two samples each, and last_periodic never passes
// position, which the unsigned subtraction in report_progress relies on.
struct PacedRun {
  const std::vector<int16_t>& pcm;
  const SenderClock& clock;
  uint64_t total = 0;
  uint64_t position = 0;
  uint64_t block_frames = 0;
  uint64_t last_periodic = 0;
  bool prebuffer_announced = false;
  uint64_t completed_loops = 0;
  bool loop_audio_file = false;
  // One schedule for the whole run: a loop's seam is no new start, so every
  // pass takes exactly its media time, the seam's last block included.
  MediaSchedule schedule{};
};

std::string num(uint64_t value) { return std::to_string(value); }

void store(FileResumePosition* position, uint64_t value) {
  if (position != nullptr) position->frame.store(value);
}

// Starts the next pass. last_periodic must go back together with position: left at the old end,
// the subtraction in report_progress would wrap and log a line for every block. The schedule is
// left alone on purpose, since it counts frames across passes.
void restart_loop(PacedRun& run, FileResumePosition* position) {
  ++run.completed_loops;
  run.position = 0;
  run.last_periodic = 0;
  store(position, 0);
  run.prebuffer_announced = false;
  log_line("duVUrav WIP016H11I_LOOP_AUDIO_FILE_RESTART: path=legacy_reservoir total_frames=" + num(run.total) +
           " completed_loops=" + num(run.completed_loops) +
           " restart_frame=0 reason=natural_eof_loop_checkbox_enabled source_role=reservoir_filler_only "
           "graph_timing_unchanged=true");
}

// Called before every block, so a new push size takes effect with the next one, the first block
// included. The lower bound of 64 matters: a size of 0 would submit nothing and position would
// never advance.
void follow_live_push_size(PacedRun& run, PlaybackControl& control) {
  const uint64_t wanted = std::max<uint64_t>(64, live_push_frames(control));
  if (wanted == run.block_frames) return;
  log_line("zeVAdez LIVE_LATENCY_PUSH_APPLIED source=file old_push_frames=" + num(run.block_frames) +
           " new_push_frames=" + num(wanted) + " policy=Tarn_PlaybackControl_push_frames_read_each_loop");
  run.block_frames = wanted;
}

void report_progress(PacedRun& run, SourceReservoir& reservoir, uint64_t prebuffer_target) {
  // The smaller of the two is used so that a file shorter than the target is announced too: with
  // 1000 frames and a target of 176400, at frame 1000.
  if (!run.prebuffer_announced && run.position >= std::min(run.total, prebuffer_target)) {
    run.prebuffer_announced = true;
    log_line("zeVAdez FILE_PREBUFFER_AVAILABLE: frame_pos=" + num(run.position) +
             " target_prebuffer_frames=" + num(prebuffer_target) + " total_frames=" + num(run.total));
  }
  // True at the file's end and otherwise once at least 220500 frames have passed since the last
  // line, which is 5 seconds at 44100 frames per second.
  if (run.position == run.total || run.position - run.last_periodic > 220499) {
    log_line("zeVAdez FILE_PUMP_PERIODIC: frame_pos=" + num(run.position) + " total_frames=" + num(run.total) +
             " percent=" + percent_text(run.position, run.total) + " ingress_frames=" + num(reservoir.ingress_frames) +
             " egress_frames=" + num(reservoir.bridged_frames) + " submitted_blocks=" + num(reservoir.bridged_blocks) +
             " producer_done=false");
    run.last_periodic = run.position;
  }
}

// One block: submit, report, then sleep to the block's place in the schedule.
// Only the block that ends the run (the file's last, looping off) goes
// without a wait.
void submit_next_block(PacedRun& run, SourceReservoir& reservoir, uint64_t prebuffer_target,
                       FileResumePosition* position) {
  const uint64_t begin = run.position;
  // The last block is cut to what remains: 1000 frames in blocks of 352 go out as 352, 352 and
  // 296.
  const uint64_t end = std::min(run.total, begin + run.block_frames);
  // Frames become sample indexes by doubling: a block from frame 352 to 704 starts at sample 704
  // and holds 704 samples.
  submit_pcm_to_reservoir(reservoir, run.pcm.data() + 2 * begin, 2 * (end - begin));
  run.position = end;
  // Stored after the submit and before the wait, so a session stopped during the wait resumes
  // right behind the last block handed over, with no frame lost or repeated.
  store(position, end);
  report_progress(run, reservoir, prebuffer_target);
  // The due time includes the block just submitted, so the first block goes out at the anchor and
  // the second one block's media time later.
  const int64_t due_ns = advance_media_schedule(run.schedule, end - begin);
  if (run.position < run.total || run.loop_audio_file) run.clock.wait_until_ns(due_ns);
}

void log_end(const PacedRun& run, bool loop_audio_file, FileResumePosition* position) {
  const std::string common = "frame_pos=" + num(run.position) + " total_frames=" + num(run.total) +
                             " loop_audio_file=" + bool_text(loop_audio_file) +
                             " completed_loops=" + num(run.completed_loops) + " producer_done=true";
  // Position alone decides which line is written; the stop flag is not consulted.
  if (run.position < run.total) {
    const uint64_t resume = position != nullptr ? position->frame.load() : run.position;
    log_line("zeVAdez FILE_PUMP_STOPPED_BEFORE_EOF: " + common + " stop_flag=true resume_frame=" + num(resume));
  } else {
    log_line("zeVAdez NATURAL_EOF_REACHED: " + common + " close_deferred_until_bridge_drain_and_1200ms=true");
  }
}

// Runs the whole-file route from the start frame to the end or the stop flag. The samples must
// stay alive until it returns.
void play_decoded(const std::vector<int16_t>& pcm, SourceReservoir& reservoir, PlaybackControl& control,
                  uint64_t initial_block_frames, uint64_t prebuffer_target, const std::atomic<bool>& stop,
                  uint64_t start_frame, FileResumePosition* position, bool loop_audio_file,
                  const SenderClock& clock) {
  PacedRun run{pcm, clock};
  run.total = pcm.size() / 2;
  run.block_frames = initial_block_frames;
  run.loop_audio_file = loop_audio_file && run.total != 0;
  log_line("zeVAdez FILE_SOURCE_PACED_BEGIN: total_frames=" + num(run.total) + " duration_ms=" +
           num(run.total * 1000 / 44100) + " initial_block_frames=" + num(initial_block_frames) +
           " control_push_frames=" + num(live_push_frames(control)) + " prebuffer_target_frames=" +
           num(prebuffer_target) + " loop_audio_file=" + bool_text(loop_audio_file) +
           " old_bulk_ingest_disabled=true tarn_frame_pos_loop=true live_latency_governor=true");
  // A start frame at or past the end is cut to the end: without looping the run then finishes at
  // once, with looping it goes on from frame 0.
  run.position = std::min(start_frame, run.total);
  store(position, run.position);
  if (position != nullptr) position->file_frames.store(run.total);
  if (run.position != 0) {
    log_line("zeVAdez NET_RECOVERY_FILE_RESUME_POSITION: start_frame=" + num(run.position) +
             " total_frames=" + num(run.total) + " resume_policy=decode_again_skip_to_saved_frame");
  }
  // Counting starts at the resume point, so a resume deep in the file doesn't log a periodic line
  // after its first block.
  run.last_periodic = run.position;
  // Anchored only now, after the decoding, so the time spent decoding doesn't count as lateness
  // that the first blocks would rush to make up.
  run.schedule = media_schedule_from(clock.now_ns());
  while (!stop.load()) {
    if (run.position >= run.total) {
      // The zero test ends a file without a complete frame, which would otherwise restart forever
      // when looping.
      if (!loop_audio_file || run.total == 0) break;
      restart_loop(run, position);
    }
    follow_live_push_size(run, control);
    submit_next_block(run, reservoir, prebuffer_target, position);
  }
  reservoir.producer_done.exchange(true);
  store(position, run.position);
  log_end(run, loop_audio_file, position);
}

// Shared by both ways into the pump. It doesn't raise the producer-done flag itself, because the
// pump does so on every way out.
void run_block_pump_route(const std::string& path, SourceReservoir& reservoir, PlaybackControl& control,
                          uint64_t initial_block_frames, uint64_t prebuffer_target, const std::atomic<bool>& stop,
                          uint64_t start_frame, FileResumePosition* position, bool loop_audio_file) {
  log_line(std::string("duVUrav RC3A_AUDIO_FILE_LOOP_ROUTE: block_reader=true loop_audio_file=") +
           bool_text(loop_audio_file) +
           " continuous_logical_timeline=true bounded_private_queue=true producer_has_no_playback_clock=true");
  run_bounded_file_queue_pump(path, reservoir, control, initial_block_frames, prebuffer_target, stop, start_frame,
                              position, loop_audio_file);
}

}  // namespace

void run_paced_file_source(const std::string& path, bool block_pump, SourceReservoir& reservoir,
                           PlaybackControl& control, uint64_t initial_block_frames, uint64_t prebuffer_target_frames,
                           const std::atomic<bool>& stop, uint64_t start_frame, FileResumePosition* position,
                           bool loop_audio_file, FileDecodeAhead* ahead, const SenderClock& clock) {
  // On this route neither the decode started ahead nor the clock is used.
  if (block_pump) {
    run_block_pump_route(path, reservoir, control, initial_block_frames, prebuffer_target_frames, stop, start_frame,
                         position, loop_audio_file);
    return;
  }
  std::string messages;
  const PreflightDecode decoded = decode_whole_file(path, ahead, stop, messages);
  // Logged before the outcome is looked at, so the decoder's messages appear whichever branch
  // follows.
  log_appended_text(messages);
  if (decoded.too_long) {
    // Too long to hold whole: the bounded pump plays it instead of running out of memory.
    run_block_pump_route(path, reservoir, control, initial_block_frames, prebuffer_target_frames, stop, start_frame,
                         position, loop_audio_file);
    return;
  }
  // Must come before the plain empty test, or a stop during decoding would be logged as a failed
  // decode. If samples did arrive despite the stop, play_decoded submits nothing but still stores
  // the position.
  if (decoded.samples.empty() && stop.load()) {
    // Stopped while the file was still being decoded: nothing to play, nothing failed.
    reservoir.producer_done.exchange(true);
    return;
  }
  if (decoded.samples.empty()) {
    log_line("No decoded PCM submitted. For FLAC/MP3/AAC/M4A/OGG, install ffmpeg.exe and put it on PATH.");
    reservoir.producer_done.exchange(true);
    return;
  }
  play_decoded(decoded.samples, reservoir, control, initial_block_frames, prebuffer_target_frames, stop, start_frame,
               position, loop_audio_file, clock);
}
