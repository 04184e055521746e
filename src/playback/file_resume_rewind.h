#pragma once
// Where a rebuilt session resumes an audio file. The file source's position
// is the frame after the last block it submitted, but the blocks still
// queued between the source and the wire (the reservoir, the stream's PCM
// queue, rate-control cache and unsent packets) are dropped with the stale
// stream: resuming at the source's position would skip them. Worker thread.
#include <atomic>
#include <cstdint>

#include "pipeline/source_reservoir.h"
#include "pipeline/stream_handle.h"

// Steps `resume_frame` back to the first frame the stale stream never sent and
// logs the step. Called right before the stale stream is closed, so a packet
// sent after the count is at worst heard twice, never lost.
void rewind_file_resume_to_unsent(std::atomic<uint64_t>& resume_frame, StreamHandle& handle,
                                  SourceReservoir& reservoir);
