#pragma once
// Numbering, encryption and queueing of one ALAC packet on a StreamHandle.
#include <cstdint>
#include <vector>

#include "pipeline/stream_handle.h"

// Numbers, encrypts and queues one ALAC packet; starts the sender on the first.
// The caller holds the handle's mutex.
void enqueue_alac_packet_for_rtp(StreamHandle& handle, std::vector<uint8_t>&& payload, uint32_t frames,
                                 const EncodedAlacPacket& encoded);
