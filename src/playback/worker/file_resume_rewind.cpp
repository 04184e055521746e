#include "playback/worker/file_resume_rewind.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "core/log.h"
#include "pipeline/stream_handle_snapshot.h"

uint64_t file_frame_not_yet_sent(uint64_t position, uint64_t file_frames, uint64_t submitted_frames,
                                 uint64_t unsent_frames) {
  const uint64_t back = std::min(unsent_frames, submitted_frames);
  if (back <= position) {
    const uint64_t frame = position - back;
    return file_frames != 0 && frame > file_frames ? frame % file_frames : frame;
  }
  // Only a looping file's position can lie closer to the start than the
  // frames unsent: the rest of them are the tail of an earlier pass.
  if (file_frames == 0) return 0;
  return file_frames - (back - position) % file_frames;
}

namespace {

// Steps the resume frame back by `unsent` and logs the step with the counts
// it was made of.
void store_rewound(FileResumePosition& resume, uint64_t submitted, uint64_t unsent, const std::string& counts) {
  const uint64_t source_position = resume.frame.load();
  const uint64_t file_frames = resume.file_frames.load();
  const uint64_t frame = file_frame_not_yet_sent(source_position, file_frames, submitted, unsent);
  resume.frame.store(frame);
  log_line("zeVAdez NET_RECOVERY_FILE_RESUME_REWOUND: source_frame=" + std::to_string(source_position) +
           " file_frames=" + std::to_string(file_frames) + counts + " resume_frame=" + std::to_string(frame));
}

// Frames whose play time had come `elapsed_ns` after the first packet was
// sent, the receiver holding `latency_frames` before it plays.
uint64_t frames_due_by(int64_t elapsed_ns, uint32_t latency_frames) {
  if (elapsed_ns <= 0) return 0;
  const uint64_t elapsed_frames = static_cast<uint64_t>(elapsed_ns / 1000) * 44100 / 1000000;
  return elapsed_frames > latency_frames ? elapsed_frames - latency_frames : 0;
}

std::string answered_play_counts(const AnsweredPlay& play, uint32_t latency_frames) {
  return " sent_at_answered_feedback_frames=" + std::to_string(play.sent_at_answer) +
         " play_time_due_at_answered_feedback_frames=" + std::to_string(play.due_at_answer) +
         " latency_frames=" + std::to_string(latency_frames);
}

}  // namespace

AnsweredPlay played_by_last_answer(StreamHandle& handle, uint32_t latency_frames) {
  AnsweredPlay play;
  int64_t answered_ns = 0;
  int64_t first_sent_ns = 0;
  bool any_sent = false;
  {
    std::lock_guard<std::mutex> lock(handle.mutex);
    play.sent_now = handle.sent_frames;
    play.sent_at_answer = handle.sent_frames_at_answered_feedback;
    answered_ns = handle.answered_feedback_ns;
    // The packet clock's first send (restarted only by a change of packet
    // size, which makes it later: a smaller count, heard twice, never lost).
    first_sent_ns = handle.packet_clock.first_send_ns;
    any_sent = handle.packet_clock.first_send_set;
  }
  play.due_at_answer = any_sent ? frames_due_by(answered_ns - first_sent_ns, latency_frames) : 0;
  return play;
}

void rewind_file_resume_to_unsent(FileResumePosition& resume, StreamHandle& handle, SourceReservoir& reservoir,
                                  uint32_t latency_frames) {
  const StreamHandleSnapshot stream = snapshot_stream_handle(handle);
  const uint64_t submitted = reservoir.ingress_frames.load();
  const uint64_t bridged = reservoir.bridged_frames.load();
  const uint64_t in_reservoir = submitted > bridged ? submitted - bridged : 0;
  const AnsweredPlay play = played_by_last_answer(handle, latency_frames);
  const uint64_t unheard_sent = play.sent_now - std::min(play.sent_now, play.heard());
  store_rewound(resume, submitted, in_reservoir + stream.total_graph_frames + unheard_sent,
                " reservoir_frames=" + std::to_string(in_reservoir) +
                    " stream_queued_frames=" + std::to_string(stream.total_graph_frames) +
                    " sent_not_played_at_answered_feedback_frames=" + std::to_string(unheard_sent) +
                    answered_play_counts(play, latency_frames));
}

void rewind_buffered_file_resume_to_answered(FileResumePosition& resume, StreamHandle& handle,
                                             SourceReservoir& reservoir, uint32_t latency_frames) {
  const uint64_t submitted = reservoir.ingress_frames.load();
  const AnsweredPlay play = played_by_last_answer(handle, latency_frames);
  // The last packet of a file is padded to a whole one: never more than submitted.
  const uint64_t heard = std::min(play.heard(), submitted);
  store_rewound(resume, submitted, submitted - heard,
                " submitted_frames=" + std::to_string(submitted) + answered_play_counts(play, latency_frames));
}
