#pragma once
// Numbering, encryption and queueing of one ALAC packet on a StreamHandle.
#include <cstdint>
#include <vector>

#include "pipeline/stream_handle.h"

// Numbers, encrypts and queues one ALAC packet; starts the sender on the first.
// The caller holds the handle's mutex.
void enqueue_alac_packet_for_rtp(StreamHandle& handle, std::vector<uint8_t>&& payload, uint32_t frames,
                                 const EncodedAlacPacket& encoded);
// The next packet queued is the first of a restarted sender clock (after a
// live cache's re-prime). The packet carries the restart: packets queued
// before it keep their slots on the old clock, and the sender, when it takes
// it, restarts the clock and owes a time-sync packet with its timestamp, a
// decision no other thread can undo. The caller holds the handle's mutex.
void restart_sender_clock_with_next_packet(StreamHandle& handle);
