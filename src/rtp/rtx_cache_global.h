#pragma once
// The one retransmit cache of the process and its counters. Every function
// takes g_rtx_cache_mutex for its whole body and may run on any thread; none
// may be called with that mutex held. Lock order: a StreamHandle's mutex or the
// control session's proof mutex may be held when these are called, never the
// other way round.
#include <cstdint>
#include <mutex>
#include <optional>

#include "rtp/rtx_cache.h"

struct RtxCounters {
  uint64_t inserts = 0;
  uint64_t cache_hits = 0;
  uint64_t cache_misses = 0;
  uint64_t pt85_requests = 0;
  uint64_t pt85_requested_packets = 0;
  uint64_t pt85_fulfilled_packets = 0;
  uint64_t pt85_missed_packets = 0;
  uint64_t pt85_rejected = 0;
  uint64_t pt86_replies_sent = 0;
  uint64_t pt86_send_failures = 0;
  uint64_t pt85_cache_mismatches = 0;
  uint64_t pt85_peer_mismatch_accepted = 0;  // stays 0: another address is never served
  uint64_t pt85_burst_max = 0;
  uint64_t too_large_datagrams = 0;  // datagrams left out: larger than the slots' room
};

struct RtxCacheStats : RtxCounters {
  uint64_t capacity = 0;
  uint64_t depth = 0;
};

// One served request's totals, added in one locked step.
struct RtxRequestTotals {
  uint64_t requested = 0;
  uint64_t fulfilled = 0;
  uint64_t failed = 0;
  uint64_t mismatches = 0;
};

inline constexpr uint64_t kRtxCacheMinCapacity = 16384;
inline constexpr uint64_t kRtxCacheMaxCapacity = 131072;

extern std::mutex g_rtx_cache_mutex;  // guards the three objects below
extern RtxCache g_rtx_cache;
extern uint64_t g_rtx_cache_capacity;
extern RtxCounters g_rtx_stats;

// Called by the sender just before the datagram leaves: a request for it may
// come as soon as it has left, or, when its send failed, once the receiver
// sees the gap. The cache copies the packet into its own storage, which a
// reset keeps for the next session of the Play (rtx_cache.h). False when it is
// not held: larger than the slots' room (counted) or no memory given.
bool record_rtx_packet(const RtpWirePacket& packet);
// At a session's start: room in every slot for the largest datagram the
// session's encoder can make. The room of the last session keeps the slab.
void size_rtx_cache_slots(uint64_t datagram_bytes);
[[nodiscard]] std::optional<RtpWirePacket> find_rtx_packet(uint16_t sequence);
[[nodiscard]] bool is_rtx_packet_cached(uint16_t sequence);
void count_rtx_rejected_packet();
void add_rtx_request_totals(const RtxRequestTotals& totals);
[[nodiscard]] uint64_t get_rtx_cache_depth();
void reset_rtx_cache();
// At the end of a Play: forgets every packet and gives the cache's storage
// back to the system. The capacity and the counters stay.
void release_rtx_cache_storage();
[[nodiscard]] uint64_t get_rtx_cache_storage_bytes();
void set_rtx_cache_capacity(uint64_t packets);
[[nodiscard]] uint64_t get_rtx_cache_capacity();
[[nodiscard]] RtxCacheStats snapshot_rtx_cache_stats();
