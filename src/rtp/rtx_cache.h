#pragma once
// The retransmit cache record: the last sent datagram for each sequence number,
// oldest first out. No lock of its own; the process-wide instance is guarded
// by g_rtx_cache_mutex (rtx_cache_global.h).
//
// Its storage is one ring of packet slots that outlives every session: a
// slot's datagram buffer keeps its capacity when the slot is handed to a newer
// packet or the cache is cleared, so a rebuilt session copies its packets into
// the memory the last one used instead of allocating a cache's worth afresh
// (a new session's threads would take it from another malloc arena while the
// old packets' memory sat free in theirs).
#include <cstdint>
#include <optional>
#include <vector>

#include "rtp/rtp_packet.h"

// A sequence number is 16 bits: no cache holds more packets than this.
inline constexpr uint64_t kRtxSequenceNumbers = 65536;

struct RtxCacheSlot {
  uint16_t sequence = 0;  // the number the packet was recorded under
  RtpWirePacket packet;
};

struct RtxCache {
  explicit RtxCache(uint64_t packet_capacity = kRtxSequenceNumbers) : capacity(packet_capacity) {}
  uint64_t capacity;
  std::vector<RtxCacheSlot> slots;  // the ring, grown to the packets held at most and never shrunk
  std::vector<uint32_t> slot_of;     // by sequence number: its slot, or kNoSlot; sized at the first insert
  uint64_t next = 0;                 // inserts of new numbers since the last clear; the ring's write position
  uint64_t depth = 0;                // numbers held
};

// Records a copy of the packet into the oldest slot's storage; a number
// already held keeps its place in the order. Once every slot the cache
// needs has a buffer as large as its datagrams, inserting allocates nothing.
void rtx_cache_insert(RtxCache& cache, uint16_t sequence, const RtpWirePacket& packet);
[[nodiscard]] std::optional<RtpWirePacket> rtx_cache_find(const RtxCache& cache, uint16_t sequence);
[[nodiscard]] bool rtx_cache_holds(const RtxCache& cache, uint16_t sequence);
// Forgets every packet and sets the capacity, keeping the slots' storage.
void rtx_cache_clear(RtxCache& cache, uint64_t packet_capacity);
