#include "rtp/rtx_cache.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

namespace {

constexpr uint32_t kNoSlot = UINT32_MAX;
constexpr size_t kIndexBytes = kRtxSequenceNumbers * sizeof(uint32_t);

// The fixed part of a slot; the datagram's bytes follow it.
struct SlotHead {
  RtpWireDescription description;
  uint32_t wire_length = 0;
  uint16_t sequence = 0;  // the number the packet was recorded under
};
static_assert(std::is_trivially_copyable_v<SlotHead>);

uint64_t ring_size(const RtxCache& cache) { return std::min(cache.capacity, kRtxSequenceNumbers); }

size_t slot_stride(uint64_t datagram_room) { return (sizeof(SlotHead) + datagram_room + 63) / 64 * 64; }

// The slab: the slot of each sequence number, then every sequence number's
// worth of slots, whatever the capacity (pages of slots never used are never
// made resident).
size_t slab_bytes(uint64_t datagram_room) { return kIndexBytes + kRtxSequenceNumbers * slot_stride(datagram_room); }

uint32_t* slot_index(const RtxCache& cache) { return reinterpret_cast<uint32_t*>(cache.slab.get()); }

std::byte* slot_at(const RtxCache& cache, uint64_t slot) {
  return cache.slab.get() + kIndexBytes + slot * slot_stride(cache.datagram_room);
}

SlotHead read_head(const std::byte* slot) {
  SlotHead head;
  std::memcpy(&head, slot, sizeof head);
  return head;
}

// The slab with every number's slot empty, taken at the first insert. False,
// with the cache untouched, when no memory is given.
bool lay_out_slab(RtxCache& cache) {
  if (cache.slab) return true;
  RtxCacheSlab slab = map_rtx_cache_slab(slab_bytes(cache.datagram_room));
  if (!slab) return false;
  std::uninitialized_fill_n(reinterpret_cast<uint32_t*>(slab.get()), kRtxSequenceNumbers, kNoSlot);
  cache.slab = std::move(slab);
  return true;
}

// The ring has come round to a written slot: its number goes, unless that
// number has been forgotten since.
void free_slot(RtxCache& cache, uint32_t slot) {
  const uint16_t held = read_head(slot_at(cache, slot)).sequence;
  if (slot_index(cache)[held] == slot) rtx_cache_forget(cache, held);
}

void write_slot(RtxCache& cache, uint32_t slot, uint16_t sequence, const RtpWirePacket& packet) {
  SlotHead head;
  head.description = packet;
  head.wire_length = static_cast<uint32_t>(packet.wire.size());
  head.sequence = sequence;
  std::byte* at = slot_at(cache, slot);
  std::memcpy(at, &head, sizeof head);
  if (!packet.wire.empty()) std::memcpy(at + sizeof head, packet.wire.data(), packet.wire.size());
}

}  // namespace

RtxInsert rtx_cache_insert(RtxCache& cache, uint16_t sequence, const RtpWirePacket& packet) {
  if (packet.wire.size() > cache.datagram_room) {
    rtx_cache_forget(cache, sequence);
    return RtxInsert::TooLarge;
  }
  const uint64_t ring = ring_size(cache);
  if (ring == 0 || !lay_out_slab(cache)) {
    rtx_cache_forget(cache, sequence);
    return RtxInsert::NoStorage;
  }
  uint32_t& held = slot_index(cache)[sequence];
  if (held == kNoSlot) {
    const auto slot = static_cast<uint32_t>(cache.next % ring);
    if (cache.next >= ring) free_slot(cache, slot);
    held = slot;
    ++cache.depth;
    ++cache.next;
  }
  write_slot(cache, held, sequence, packet);
  return RtxInsert::Held;
}

void rtx_cache_forget(RtxCache& cache, uint16_t sequence) {
  if (!rtx_cache_holds(cache, sequence)) return;
  slot_index(cache)[sequence] = kNoSlot;
  --cache.depth;
}

bool rtx_cache_holds(const RtxCache& cache, uint16_t sequence) {
  return cache.slab && slot_index(cache)[sequence] != kNoSlot;
}

std::optional<RtpWirePacket> rtx_cache_find(const RtxCache& cache, uint16_t sequence) {
  if (!rtx_cache_holds(cache, sequence)) return std::nullopt;
  const std::byte* at = slot_at(cache, slot_index(cache)[sequence]);
  const SlotHead head = read_head(at);
  RtpWirePacket packet;
  static_cast<RtpWireDescription&>(packet) = head.description;
  const auto* bytes = reinterpret_cast<const uint8_t*>(at + sizeof head);
  packet.wire.assign(bytes, bytes + head.wire_length);
  return packet;
}

void rtx_cache_clear(RtxCache& cache, uint64_t packet_capacity) {
  if (cache.depth > 0) std::fill_n(slot_index(cache), kRtxSequenceNumbers, kNoSlot);
  cache.capacity = packet_capacity;
  cache.next = 0;
  cache.depth = 0;
}

void rtx_cache_release(RtxCache& cache) {
  cache.slab.reset();
  cache.next = 0;
  cache.depth = 0;
}

void rtx_cache_set_datagram_room(RtxCache& cache, uint64_t datagram_bytes) {
  const uint64_t room = std::min(datagram_bytes, kRtxLargestDatagram);
  if (room == cache.datagram_room) return;
  rtx_cache_release(cache);
  cache.datagram_room = room;
}

uint64_t rtx_cache_storage_bytes(const RtxCache& cache) { return rtx_cache_slab_bytes(cache.slab); }
