#pragma once
// The audio-file source of a realtime (type 96) session: the block pump for
// compressed or large files (the caller's choice, use_media_foundation_block_pump,
// made once for a Play), otherwise the whole file decoded first and
// submitted to the reservoir in blocks of the live push size, paced to real
// time against an absolute schedule. Runs on the playback worker's thread.
#include <atomic>
#include <cstdint>
#include <string>

#include "rtp/rtp_pacing.h"
#include "sources/file_resume_position.h"

struct SourceReservoir;
struct PlaybackControl;
struct FileDecodeAhead;

// Returns when the file has ended (looping off) or within one block of the
// stop flag. Every decoded frame reaches the reservoir in file order; the
// reservoir's producer-done flag is set on every way out; position (may be
// null) holds the frame a resumed session should start from and the file's length.
// A decode started ahead (may be null) is taken instead of decoding the file here.
// The whole-file route reads the schedule's time from `clock` and waits on it
// (the steady clock and a real sleep unless a test steps a fake one); the
// block pump has no schedule of its own.
void run_paced_file_source(const std::string& path, bool block_pump, SourceReservoir& reservoir,
                           PlaybackControl& control, uint64_t initial_block_frames, uint64_t prebuffer_target_frames,
                           const std::atomic<bool>& stop, uint64_t start_frame, FileResumePosition* position,
                           bool loop_audio_file, FileDecodeAhead* ahead,
                           const SenderClock& clock = real_sender_clock());
