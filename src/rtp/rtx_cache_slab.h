#pragma once
// Memory of the retransmit cache, taken from the system as whole pages and
// given back whole: unlike heap memory, none of it stays behind in an
// allocator's free lists once released, and a page becomes resident only when
// it is first written. Any thread; a slab is used by one owner at a time.
#include <cstddef>
#include <memory>

struct RtxCacheSlabRelease {
  size_t bytes = 0;
  void operator()(std::byte* base) const noexcept;
};
using RtxCacheSlab = std::unique_ptr<std::byte[], RtxCacheSlabRelease>;

// Zero-filled pages; empty when the system gives none.
[[nodiscard]] RtxCacheSlab map_rtx_cache_slab(size_t bytes);
[[nodiscard]] inline size_t rtx_cache_slab_bytes(const RtxCacheSlab& slab) {
  return slab ? slab.get_deleter().bytes : 0;
}
