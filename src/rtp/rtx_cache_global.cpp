/*
 * Shares one retransmit cache and its counters between the code that records sent packets and the
 * code that looks them up for resending. Each function does its cache work and the matching
 * counter updates under one lock, so a reader never sees one without the other. The mutex is not
 * recursive, so these functions call only the unlocked rtx_cache functions, never one another.
 */
#include "rtp/rtx_cache_global.h"

#include <algorithm>

// Built before main, so every thread finds the cache ready.
std::mutex g_rtx_cache_mutex;
RtxCache g_rtx_cache(65536);
// Must match the cache's own capacity: set_rtx_cache_capacity compares a new value with this copy
// only, and reset_rtx_cache applies it again.
uint64_t g_rtx_cache_capacity = 65536;
RtxCounters g_rtx_stats;

// Recording a number that is already held counts as an insert again, though the depth does not
// grow.
bool record_rtx_packet(const RtpWirePacket& packet) {
  std::lock_guard<std::mutex> lock(g_rtx_cache_mutex);
  const RtxInsert insert = rtx_cache_insert(g_rtx_cache, packet.sequence, packet);
  if (insert == RtxInsert::TooLarge) ++g_rtx_stats.too_large_datagrams;
  if (insert != RtxInsert::Held) return false;
  ++g_rtx_stats.inserts;
  return true;
}

void size_rtx_cache_slots(uint64_t datagram_bytes) {
  std::lock_guard<std::mutex> lock(g_rtx_cache_mutex);
  rtx_cache_set_datagram_room(g_rtx_cache, datagram_bytes);
}

std::optional<RtpWirePacket> find_rtx_packet(uint16_t sequence) {
  std::lock_guard<std::mutex> lock(g_rtx_cache_mutex);
  std::optional<RtpWirePacket> found = rtx_cache_find(g_rtx_cache, sequence);
  ++(found ? g_rtx_stats.cache_hits : g_rtx_stats.cache_misses);
  return found;
}

// Leaves the hit and miss counters alone, unlike find_rtx_packet.
bool is_rtx_packet_cached(uint16_t sequence) {
  std::lock_guard<std::mutex> lock(g_rtx_cache_mutex);
  return rtx_cache_holds(g_rtx_cache, sequence);
}

void count_rtx_rejected_packet() {
  std::lock_guard<std::mutex> lock(g_rtx_cache_mutex);
  ++g_rtx_stats.pt85_rejected;
}

void add_rtx_request_totals(const RtxRequestTotals& totals) {
  std::lock_guard<std::mutex> lock(g_rtx_cache_mutex);
  RtxCounters& s = g_rtx_stats;
  ++s.pt85_requests;
  s.pt85_requested_packets += totals.requested;
  s.pt85_fulfilled_packets += totals.fulfilled;
  s.pt86_replies_sent += totals.fulfilled;
  s.pt86_send_failures += totals.failed;
  s.pt85_cache_mismatches += totals.mismatches;
  // The test keeps the unsigned subtraction from wrapping; 5 requested and 3 fulfilled add 2
  // missed.
  if (totals.fulfilled < totals.requested) s.pt85_missed_packets += totals.requested - totals.fulfilled;
  s.pt85_burst_max = std::max(s.pt85_burst_max, totals.requested);
}

uint64_t get_rtx_cache_depth() {
  std::lock_guard<std::mutex> lock(g_rtx_cache_mutex);
  return g_rtx_cache.depth;
}

void reset_rtx_cache() {
  std::lock_guard<std::mutex> lock(g_rtx_cache_mutex);
  rtx_cache_clear(g_rtx_cache, g_rtx_cache_capacity);
  g_rtx_stats = RtxCounters{};
}

void release_rtx_cache_storage() {
  std::lock_guard<std::mutex> lock(g_rtx_cache_mutex);
  rtx_cache_release(g_rtx_cache);
}

uint64_t get_rtx_cache_storage_bytes() {
  std::lock_guard<std::mutex> lock(g_rtx_cache_mutex);
  return rtx_cache_storage_bytes(g_rtx_cache);
}

// A request for 1,000 becomes 16,384. Setting the present capacity again keeps packets and
// counters; a change drops both. Above 65,536 the ring grows no further, since there are no more
// sequence numbers.
void set_rtx_cache_capacity(uint64_t packets) {
  uint64_t clamped = std::clamp(packets, kRtxCacheMinCapacity, kRtxCacheMaxCapacity);
  std::lock_guard<std::mutex> lock(g_rtx_cache_mutex);
  if (clamped == g_rtx_cache_capacity) return;
  g_rtx_cache_capacity = clamped;
  rtx_cache_clear(g_rtx_cache, clamped);
  g_rtx_stats = RtxCounters{};
}

uint64_t get_rtx_cache_capacity() {
  std::lock_guard<std::mutex> lock(g_rtx_cache_mutex);
  return g_rtx_cache_capacity;
}

RtxCacheStats snapshot_rtx_cache_stats() {
  std::lock_guard<std::mutex> lock(g_rtx_cache_mutex);
  RtxCacheStats stats;
  static_cast<RtxCounters&>(stats) = g_rtx_stats;
  stats.capacity = g_rtx_cache_capacity;
  stats.depth = g_rtx_cache.depth;
  return stats;
}
