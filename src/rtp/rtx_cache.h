#pragma once
// The retransmit cache record: the last sent datagram for each sequence number,
// oldest first out. No lock of its own; the process-wide instance is guarded
// by g_rtx_cache_mutex (rtx_cache_global.h).
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "rtp/rtp_packet.h"

struct RtxCache {
  explicit RtxCache(uint64_t packet_capacity = 65536) : capacity(packet_capacity) {}
  uint64_t capacity;
  std::deque<uint16_t> order;                 // keys of packets, in order of first insertion
  std::map<uint16_t, RtpWirePacket> packets;  // one copy per kept sequence number
};

// Records the packet (a caller that keeps its own moves in a copy); a number
// already held keeps its place in the order. A full cache hands the oldest
// entry's slot to the new number, so inserting into it allocates nothing.
void rtx_cache_insert(RtxCache& cache, uint16_t sequence, RtpWirePacket packet);
[[nodiscard]] std::optional<RtpWirePacket> rtx_cache_find(const RtxCache& cache, uint16_t sequence);
