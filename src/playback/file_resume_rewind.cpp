#include "playback/file_resume_rewind.h"

#include <algorithm>
#include <string>

#include "core/log.h"
#include "pipeline/stream_handle_snapshot.h"

namespace {

// The file frame from which the listener has heard nothing yet: the source's
// position less the frames still unsent; never back past what this session
// itself submitted (a looping file's position may have wrapped since).
uint64_t file_frame_not_yet_sent(uint64_t source_position, uint64_t submitted_frames, uint64_t unsent_frames) {
  return source_position - std::min({unsent_frames, submitted_frames, source_position});
}

}  // namespace

void rewind_file_resume_to_unsent(std::atomic<uint64_t>& resume_frame, StreamHandle& handle,
                                  SourceReservoir& reservoir) {
  const StreamHandleSnapshot stream = snapshot_stream_handle(handle);
  const uint64_t submitted = reservoir.ingress_frames.load();
  const uint64_t bridged = reservoir.bridged_frames.load();
  const uint64_t in_reservoir = submitted > bridged ? submitted - bridged : 0;
  const uint64_t unsent = in_reservoir + stream.total_graph_frames;
  const uint64_t source_position = resume_frame.load();
  const uint64_t resume = file_frame_not_yet_sent(source_position, submitted, unsent);
  resume_frame.store(resume);
  log_line("zeVAdez NET_RECOVERY_FILE_RESUME_REWOUND: source_frame=" + std::to_string(source_position) +
           " reservoir_frames=" + std::to_string(in_reservoir) +
           " stream_queued_frames=" + std::to_string(stream.total_graph_frames) +
           " resume_frame=" + std::to_string(resume));
}
