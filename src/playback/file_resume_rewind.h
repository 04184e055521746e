#pragma once
// Where a rebuilt session resumes an audio file. The file source's position
// is the frame after the last block it submitted, but the frames still in the
// reservoir are dropped with the stale session, and so is what its stream
// cannot send: the last partial packet, or everything it holds when its
// sender no longer runs. Resuming at the source's position would skip them;
// the whole packets the close still sends must not be heard twice. Worker
// thread.
#include <cstdint>

#include "pipeline/source_reservoir.h"
#include "pipeline/stream_handle.h"
#include "sources/file_resume_position.h"

// The first file frame the stale stream never sent: `position` stepped back by
// the unsent frames, but never past what this session submitted. With the
// file's length known (0 when not), a step back over a looping file's start
// lands in the previous pass's tail, and a position counted on across passes
// is brought back into the file; the file's own end stays the end.
[[nodiscard]] uint64_t file_frame_not_yet_sent(uint64_t position, uint64_t file_frames, uint64_t submitted_frames,
                                               uint64_t unsent_frames);

// Steps the resume frame back to the first frame the stale stream will never
// send and logs the step. Called right before the stale stream is closed.
void rewind_file_resume_to_unsent(FileResumePosition& resume, StreamHandle& handle, SourceReservoir& reservoir);
