#pragma once
// How an audio worker, live or buffered, hands its encoded packets to the
// sender's queue, waits for room there, and records its own end by exception.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/stream_handle.h"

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
