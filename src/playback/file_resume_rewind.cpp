#include "playback/file_resume_rewind.h"

#include <algorithm>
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

// Frames of the stale stream that its close leaves unsent. With a running
// sender the close sends every whole packet the stream holds (the worker
// drains its cache of a file's exact copies on the way out), so only the last
// partial packet stays; without one nothing more leaves.
uint64_t stream_frames_left_unsent(const StreamHandleSnapshot& stream) {
  return stream.sender_thread_running ? stream.source_ddr_frames % 352 : stream.total_graph_frames;
}

}  // namespace

void rewind_file_resume_to_unsent(FileResumePosition& resume, StreamHandle& handle, SourceReservoir& reservoir) {
  const StreamHandleSnapshot stream = snapshot_stream_handle(handle);
  const uint64_t submitted = reservoir.ingress_frames.load();
  const uint64_t bridged = reservoir.bridged_frames.load();
  const uint64_t in_reservoir = submitted > bridged ? submitted - bridged : 0;
  const uint64_t unsent = in_reservoir + stream_frames_left_unsent(stream);
  const uint64_t source_position = resume.frame.load();
  const uint64_t file_frames = resume.file_frames.load();
  const uint64_t frame = file_frame_not_yet_sent(source_position, file_frames, submitted, unsent);
  resume.frame.store(frame);
  log_line("zeVAdez NET_RECOVERY_FILE_RESUME_REWOUND: source_frame=" + std::to_string(source_position) +
           " file_frames=" + std::to_string(file_frames) + " reservoir_frames=" + std::to_string(in_reservoir) +
           " stream_queued_frames=" + std::to_string(stream.total_graph_frames) +
           " resume_frame=" + std::to_string(frame));
}
