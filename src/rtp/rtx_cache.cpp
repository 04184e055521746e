#include "rtp/rtx_cache.h"

void rtx_cache_insert(RtxCache& cache, uint16_t sequence, RtpWirePacket packet) {
  auto held = cache.packets.find(sequence);
  if (held != cache.packets.end()) {
    held->second = std::move(packet);
    return;
  }
  if (cache.capacity > 0 && cache.order.size() >= cache.capacity) {
    auto slot = cache.packets.extract(cache.order.front());
    cache.order.pop_front();
    slot.key() = sequence;
    slot.mapped() = std::move(packet);
    cache.packets.insert(std::move(slot));
  } else {
    cache.packets.emplace(sequence, std::move(packet));
  }
  cache.order.push_back(sequence);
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
