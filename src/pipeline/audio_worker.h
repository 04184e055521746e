#pragma once
// The audio worker thread of a StreamHandle: between homepod_queue and the
// RTP packet queue. Stream type 96 runs the live path (cache, rate control,
// trims, 352-frame packets kept at a small refill target); type 103 runs the
// buffered FIFO worker instead.
#include <cstdint>
#include <mutex>

#include "pipeline/stream_handle.h"

// Thread body; lets no exception escape.
void audio_graph_worker_main(StreamHandle& handle);
// How long one wake of the live worker may wait, and for what besides a stop,
// a flush request or a block in homepod_queue.
struct WorkerWakeLimit {
  int max_ms = 2;           // 0: no time bound
  uint64_t room_below = 0;  // also wake when the packet queue is below this (0: not awaited)
  // Not 0: a paced wake instead, which sleeps on the clock to this time
  // (CLOCK_MONOTONIC ns, at most one packet ahead) and then looks at the
  // handle without waiting; no signal ends it early.
  int64_t clock_until_ns = 0;
};
// Waits on worker_cv until pipeline_stop, discard_queued, flush_requested, a block in
// homepod_queue or room in the packet queue as `limit` says, or until its
// milliseconds have passed; true when one of the conditions holds. Every
// change of these conditions signals worker_cv: the sender per packet taken,
// the translator per pass that moved blocks, flush, stop, an epoch reset, a re-anchor's clear.
// The caller holds the handle's mutex through `lock`.
bool wait_audio_worker_wake(StreamHandle& handle, std::unique_lock<std::mutex>& lock, WorkerWakeLimit limit);
