#pragma once
// Where a rebuilt session resumes an audio file: from what the receiver can
// have played. The file source's position is the frame after the last block
// it submitted, but the blocks still queued between the source and the wire
// (the reservoir, the stream's PCM queue, rate-control cache and unsent
// packets) are dropped with the stale stream, and what was sent after the
// receiver last answered a /feedback may never have been played (a receiver
// ends its session with the connection): resuming at the source's position
// would skip them. Worker thread.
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

// Steps the resume frame back to the first frame the stale stream never sent,
// or sent after the receiver's last answered /feedback, and logs the step.
// Called right before the stale stream is closed, so a packet sent after the
// count is at worst heard twice, never lost.
void rewind_file_resume_to_unsent(FileResumePosition& resume, StreamHandle& handle, SourceReservoir& reservoir);

// The same step for a buffered stream, which carries the file frame for frame
// from where its session started (the source's position less what it
// submitted). A buffered stream is sent ahead of its play time and a receiver
// holds what it has not yet played, so by its last answered /feedback it can
// have played at most what the stream had sent then, and at most the audio
// whose play time had come: from the first packet's send time on the sender
// clock plus the session's latency (`latency_frames`) to the answer's time on
// the same clock. The file resumes after the smaller of the two, never before
// the session's start. Called once the stale stream is closed, with what it
// still held discarded and nothing moving, so the counts are exact.
void rewind_buffered_file_resume_to_answered(FileResumePosition& resume, StreamHandle& handle,
                                             SourceReservoir& reservoir, uint32_t latency_frames);
