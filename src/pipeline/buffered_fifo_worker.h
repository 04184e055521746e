#pragma once
// The audio worker of a buffered (type 103) stream: loses nothing. Blocks
// from homepod_queue go into the worker's own FIFO, exact 352-frame packets
// are cut from it and encoded, many per pass while the accelerated pre-roll is
// built, few once the stream runs, and all that is left (the last one padded
// with zeros) when it drains; after a user's stop or before a rebuild
// (discard_queued) it drops what it holds instead.
#include <cstdint>

#include "pipeline/stream_handle.h"

enum class BufferedSenderState : int32_t {
  Priming = 0,
  AcceleratedPreroll = 1,
  Running = 2,
  Draining = 3,
  GracefulPark = 4,
};

[[nodiscard]] const char* buffered_sender_state_name(BufferedSenderState state);
// Soft capacity of the FIFO in frames for a pre-roll (0 means 352800):
// 705600 up to a 352800-frame pre-roll, else pre-roll + 352800. The push entry
// holds the producer back while the buffered backlog is over it.
[[nodiscard]] uint64_t buffered_fifo_soft_cap_frames(uint32_t preroll_frames);
// Runs on the audio worker thread until the stream has drained; throws nothing.
void run_t103_buffered_fifo_worker(StreamHandle& handle);
