#include "rtp/rtx_cache.h"

#include <algorithm>

namespace {

constexpr uint32_t kNoSlot = UINT32_MAX;

uint64_t ring_size(const RtxCache& cache) { return std::min(cache.capacity, kRtxSequenceNumbers); }

// Copies into the slot's own buffer, which grows in steps of 256 bytes so that
// packets a little larger than the last do not each move it.
void copy_into_slot(RtpWirePacket& slot, const RtpWirePacket& packet) {
  if (slot.wire.capacity() < packet.wire.size()) slot.wire.reserve((packet.wire.size() | 255) + 1);
  slot = packet;
}

}  // namespace

void rtx_cache_insert(RtxCache& cache, uint16_t sequence, const RtpWirePacket& packet) {
  const uint64_t ring = ring_size(cache);
  if (ring == 0) return;
  if (cache.slot_of.empty()) cache.slot_of.assign(kRtxSequenceNumbers, kNoSlot);
  uint32_t& held = cache.slot_of[sequence];
  if (held != kNoSlot) {
    copy_into_slot(cache.slots[held].packet, packet);
    return;
  }
  const auto slot = static_cast<uint32_t>(cache.next % ring);
  if (slot == cache.slots.size()) {
    if (cache.slots.capacity() < ring) cache.slots.reserve(ring);
    cache.slots.emplace_back();
  } else if (cache.depth == ring) {
    // The ring is full: its slot holds the oldest number, which goes.
    cache.slot_of[cache.slots[slot].sequence] = kNoSlot;
    --cache.depth;
  }
  cache.slots[slot].sequence = sequence;
  copy_into_slot(cache.slots[slot].packet, packet);
  held = slot;
  ++cache.depth;
  ++cache.next;
}

bool rtx_cache_holds(const RtxCache& cache, uint16_t sequence) {
  return !cache.slot_of.empty() && cache.slot_of[sequence] != kNoSlot;
}

std::optional<RtpWirePacket> rtx_cache_find(const RtxCache& cache, uint16_t sequence) {
  if (!rtx_cache_holds(cache, sequence)) return std::nullopt;
  return cache.slots[cache.slot_of[sequence]].packet;
}

void rtx_cache_clear(RtxCache& cache, uint64_t packet_capacity) {
  if (cache.depth > 0) std::fill(cache.slot_of.begin(), cache.slot_of.end(), kNoSlot);
  cache.capacity = packet_capacity;
  cache.next = 0;
  cache.depth = 0;
}
