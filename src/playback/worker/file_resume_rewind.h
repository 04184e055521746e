#pragma once
// Where a rebuilt session resumes an audio file: from what the receiver can
// have played. The file source's position is the frame after the last block
// it submitted, but the blocks still queued between the source and the wire
// (the reservoir, the stream's PCM queue, rate-control cache and unsent
// packets) are dropped with the stale stream, and what was sent but not yet
// played when the receiver last answered a /feedback may never be played (a
// receiver ends its session with the connection): resuming at the source's
// position would skip them. Worker thread.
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

// What the receiver can have played of a stream by its last answered
// /feedback. A receiver holds what it has not yet played, and one that ends
// its session with the connection drops it: by that answer it can have played
// at most what the stream had sent then, and at most the audio whose play
// time had come, from the first packet's send time on the sender clock plus
// the session's latency (`latency_frames`) to the answer's time on the same
// clock. The same rule for a live and a buffered stream: a buffered one runs
// far ahead of its play time, a live one by the latency.
struct AnsweredPlay {
  uint64_t sent_now = 0;        // sent so far
  uint64_t sent_at_answer = 0;  // sent when the receiver last answered
  uint64_t due_at_answer = 0;   // due to play by that answer
  [[nodiscard]] uint64_t heard() const { return sent_at_answer < due_at_answer ? sent_at_answer : due_at_answer; }
};
[[nodiscard]] AnsweredPlay played_by_last_answer(StreamHandle& handle, uint32_t latency_frames);

// Steps the resume frame back to the first frame the stale stream never sent,
// or sent and not yet played by the receiver's last answered /feedback
// (played_by_last_answer), and logs the step. Called right before the stale
// stream is closed, so a packet sent after the count is at worst heard twice,
// never lost.
void rewind_file_resume_to_unsent(FileResumePosition& resume, StreamHandle& handle, SourceReservoir& reservoir,
                                  uint32_t latency_frames);

// The same step for a buffered stream, which carries the file frame for frame
// from where its session started (the source's position less what it
// submitted): the file resumes after what the receiver can have played by its
// last answered /feedback (played_by_last_answer), never before the session's
// start. Called once the stale stream is closed, with what it
// still held discarded and nothing moving, so the counts are exact.
void rewind_buffered_file_resume_to_answered(FileResumePosition& resume, StreamHandle& handle,
                                             SourceReservoir& reservoir, uint32_t latency_frames);
