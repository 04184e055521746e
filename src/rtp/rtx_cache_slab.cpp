/*
 * Maps the slab, with its length kept in the deleter because munmap needs it.
 */
#include "rtp/rtx_cache_slab.h"

#include <sys/mman.h>

void RtxCacheSlabRelease::operator()(std::byte* base) const noexcept { (void)munmap(base, bytes); }

RtxCacheSlab map_rtx_cache_slab(size_t bytes) {
  if (bytes == 0) return RtxCacheSlab(nullptr, RtxCacheSlabRelease{});
  void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // MAP_FAILED is not null, so it must become an empty slab here.
  if (base == MAP_FAILED) return RtxCacheSlab(nullptr, RtxCacheSlabRelease{});
  return RtxCacheSlab(static_cast<std::byte*>(base), RtxCacheSlabRelease{bytes});
}
