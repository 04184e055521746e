#pragma once
// The block pump of a realtime (type 96) session's audio file: a producer
// thread decodes ahead into a bounded private queue, and the calling thread
// moves blocks from it into the session's reservoir while the reservoir holds
// less than its soft maximum. Neither side keeps time: the reservoir's drain
// is the only pacer. A looping file re-opens at frame 0 and its logical frame
// count runs on.
#include <atomic>
#include <cstdint>
#include <string>

#include "sources/file_resume_position.h"

struct SourceReservoir;
struct PlaybackControl;

// Runs on the caller's thread (the playback worker) and returns when the file
// has ended and its queue is drained, or within about 20 ms of the stop flag.
// The producer thread is started and joined here. position (may be null) holds
// the frames consumed so far, counted from the file's start across every pass,
// and the file's length once a looping file has wrapped; the reservoir's
// producer-done flag is set on every way out.
void run_bounded_file_queue_pump(const std::string& path, SourceReservoir& reservoir, PlaybackControl& control,
                                 uint64_t initial_block_frames, uint64_t requested_prebuffer_frames,
                                 const std::atomic<bool>& stop, uint64_t start_frame, FileResumePosition* position,
                                 bool loop_audio_file);
