#pragma once
// The audio worker thread of a StreamHandle: between homepod_queue and the
// RTP packet queue. Stream type 96 runs the live path (cache, rate control,
// trims, 352-frame packets kept at a small refill target); type 103 runs the
// buffered FIFO worker instead.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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
// Records a worker's end by exception under the handle's mutex: exception
// flag and detail, pipeline_stop, M10 false with `m10_note` and the detail.
void record_audio_worker_exception(StreamHandle& handle, const std::string& detail, const char* m10_note);
// Hands one encode call's packets to the packet builder in order, under the
// handle's mutex: empty ones are skipped, 352-frame ones counted in
// alac_encoded_packets and queued, any other size dropped with M2 cleared and
// its text set to `drop_tag` + "packet_samples=<frames>" + `drop_detail`.
struct HandedOver {
  uint64_t queued = 0;
  uint64_t dropped = 0;
};
HandedOver hand_over_encoded_packets(StreamHandle& handle, std::vector<EncodedAlacPacket>& packets,
                                     const char* drop_tag, const char* drop_detail);
// The same for a caller that already holds the handle's mutex.
HandedOver hand_over_encoded_packets_locked(StreamHandle& handle, std::vector<EncodedAlacPacket>& packets,
                                            const char* drop_tag, const char* drop_detail);
// Drain with a full packet queue: waits for the sender to take a packet
// (it signals worker_cv per packet) instead of spinning. False when no sender
// could ever make room: none runs (not started, or ended), or it is paused
// while the pipeline stops. The caller holds the mutex through `lock`.
bool wait_for_packet_room(StreamHandle& handle, std::unique_lock<std::mutex>& lock, uint64_t queue_cap);
