#pragma once
// The retransmit cache record: the last sent datagram for each sequence number,
// oldest first out. No lock of its own; the process-wide instance is guarded
// by g_rtx_cache_mutex (rtx_cache_global.h).
//
// Its storage is one slab of pages (rtx_cache_slab.h), taken at the first
// insert: the slot of every sequence number, then a ring of fixed-size slots,
// each the description of one datagram and room for its bytes. The room is set
// when a session starts, from the largest datagram its encoder can make, and
// the slab is never laid out anew while packets flow: a datagram larger than
// the room is left out. A clear (a session rebuilt within a Play) forgets
// every packet but keeps the slab, so the rebuilt session writes into the
// pages the last one used and memory stays flat however often a Play is
// rebuilt; a release (the Play's end) gives the pages back to the system. No
// packet goes through the heap on its way in.
#include <cstdint>
#include <optional>

#include "rtp/rtp_packet.h"
#include "rtp/rtx_cache_slab.h"

// A sequence number is 16 bits: no cache holds more packets than this.
inline constexpr uint64_t kRtxSequenceNumbers = 65536;
// The room of a slot before a session sets it: a stereo 16-bit packet of 352
// frames sent uncompressed carries 1,408 bytes of audio beside its headers
// and trailer.
inline constexpr uint64_t kRtxDefaultDatagramRoom = 1536;
// No UDP datagram is larger: a room asked beyond it is cut to it.
inline constexpr uint64_t kRtxLargestDatagram = 65507;

struct RtxCache {
  explicit RtxCache(uint64_t packet_capacity = kRtxSequenceNumbers) : capacity(packet_capacity) {}
  uint64_t capacity;
  uint64_t datagram_room = kRtxDefaultDatagramRoom;  // the bytes of datagram a slot has room for
  RtxCacheSlab slab;                                 // empty before the first insert and after a release
  uint64_t next = 0;                                 // inserts of new numbers since the last clear; the ring's write position
  uint64_t depth = 0;                                // numbers held
};

enum class RtxInsert { Held, TooLarge, NoStorage };

// Records a copy of the packet into the oldest slot; a number already held
// keeps its place in the order. A datagram larger than the slots' room, or
// one the system gives no memory for, is not held (nor is an older one under
// its number, which a request must not be answered with). Allocates nothing
// once the slab is laid out.
RtxInsert rtx_cache_insert(RtxCache& cache, uint16_t sequence, const RtpWirePacket& packet);
// Forgets the packet held under the number, if any.
void rtx_cache_forget(RtxCache& cache, uint16_t sequence);
// Sets the bytes of datagram every slot has room for (at most
// kRtxLargestDatagram). The room the slots already have keeps every packet
// and the slab; another one forgets every packet and gives the slab back, and
// the next insert lays it out with the new room.
void rtx_cache_set_datagram_room(RtxCache& cache, uint64_t datagram_bytes);
[[nodiscard]] std::optional<RtpWirePacket> rtx_cache_find(const RtxCache& cache, uint16_t sequence);
[[nodiscard]] bool rtx_cache_holds(const RtxCache& cache, uint16_t sequence);
// Forgets every packet and sets the capacity, keeping the slab.
void rtx_cache_clear(RtxCache& cache, uint64_t packet_capacity);
// Forgets every packet and gives the slab back to the system; the capacity
// stays, and the next insert takes a slab afresh.
void rtx_cache_release(RtxCache& cache);
// The bytes of the slab the cache holds (its pages as mapped, not all of them
// written yet); 0 after a release.
[[nodiscard]] uint64_t rtx_cache_storage_bytes(const RtxCache& cache);
