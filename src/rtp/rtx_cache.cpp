#include "rtp/rtx_cache.h"

void rtx_cache_insert(RtxCache& cache, uint16_t sequence, const RtpWirePacket& packet) {
  auto [slot, inserted] = cache.packets.try_emplace(sequence);
  if (inserted) cache.order.push_back(sequence);
  slot->second = packet;
  while (cache.order.size() > cache.capacity) {
    cache.packets.erase(cache.order.front());
    cache.order.pop_front();
  }
}

std::optional<RtpWirePacket> rtx_cache_find(const RtxCache& cache, uint16_t sequence) {
  auto found = cache.packets.find(sequence);
  if (found == cache.packets.end()) return std::nullopt;
  return found->second;
}
