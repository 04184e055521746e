#include <gtest/gtest.h>

#include "rtp/rtx_cache_global.h"

#include <cstddef>
#include <vector>

namespace {

RtpWirePacket packet(uint16_t seq, uint8_t fill) {
  RtpWirePacket p;
  p.sequence = seq;
  p.wire.assign(20, fill);
  return p;
}

struct RtxCacheFixture : testing::Test {
  void SetUp() override {
    set_rtx_cache_capacity(65536);
    reset_rtx_cache();
  }
  void TearDown() override {
    size_rtx_cache_slots(kRtxDefaultDatagramRoom);
    SetUp();
  }
};

TEST_F(RtxCacheFixture, FreshCacheReportsDefaultCapacityAndZeroCounters) {
  RtxCacheStats s = snapshot_rtx_cache_stats();
  EXPECT_EQ(s.capacity, 65536u);
  EXPECT_EQ(s.depth, 0u);
  EXPECT_EQ(s.inserts + s.cache_hits + s.cache_misses + s.pt85_requests + s.pt85_rejected, 0u);
}

TEST_F(RtxCacheFixture, CapacityIsClampedAndAnUnchangedCapacityKeepsEverything) {
  for (auto [asked, kept] : {std::pair<uint64_t, uint64_t>{0, 16384}, {200000, 131072}, {70000, 70000}}) {
    set_rtx_cache_capacity(asked);
    EXPECT_EQ(get_rtx_cache_capacity(), kept);
  }
  record_rtx_packet(packet(1, 1));
  set_rtx_cache_capacity(70000);
  EXPECT_EQ(get_rtx_cache_depth(), 1u);
  EXPECT_EQ(snapshot_rtx_cache_stats().inserts, 1u);
  set_rtx_cache_capacity(65536);
  EXPECT_EQ(get_rtx_cache_depth(), 0u);
  EXPECT_EQ(snapshot_rtx_cache_stats().inserts, 0u);
}

struct EvictionCase {
  uint64_t capacity;
  uint64_t inserts;
  uint64_t depth;
  bool first_found;
};

class RtxCacheEviction : public RtxCacheFixture, public testing::WithParamInterface<EvictionCase> {};

TEST_P(RtxCacheEviction, OldestFirstByFirstInsertion) {
  const EvictionCase& c = GetParam();
  set_rtx_cache_capacity(c.capacity);
  for (uint64_t i = 0; i < c.inserts; ++i) record_rtx_packet(packet(static_cast<uint16_t>(i), static_cast<uint8_t>(i >> 16)));
  EXPECT_EQ(get_rtx_cache_depth(), c.depth);
  std::optional<RtpWirePacket> first = find_rtx_packet(0);
  EXPECT_EQ(first.has_value(), c.first_found);
  if (first) {
    EXPECT_EQ(first->wire[0], static_cast<uint8_t>((c.inserts - 1) >> 16));
  }
  RtxCacheStats s = snapshot_rtx_cache_stats();
  EXPECT_EQ(s.cache_hits + s.cache_misses, 1u);
  EXPECT_EQ(s.cache_misses, c.first_found ? 0u : 1u);
  EXPECT_EQ(s.inserts, c.inserts);
}

INSTANTIATE_TEST_SUITE_P(Cases, RtxCacheEviction,
                         testing::Values(EvictionCase{65536, 65537, 65536, true},
                                         EvictionCase{16384, 16385, 16384, false},
                                         EvictionCase{131072, 70000, 65536, true}));

TEST_F(RtxCacheFixture, ReinsertReplacesInPlaceAndUncountedLookupsStayUncounted) {
  set_rtx_cache_capacity(16384);
  record_rtx_packet(packet(5, 1));
  record_rtx_packet(packet(6, 1));
  record_rtx_packet(packet(5, 2));
  EXPECT_EQ(get_rtx_cache_depth(), 2u);
  EXPECT_TRUE(is_rtx_packet_cached(5));
  EXPECT_FALSE(is_rtx_packet_cached(7));
  EXPECT_EQ(snapshot_rtx_cache_stats().cache_hits + snapshot_rtx_cache_stats().cache_misses, 0u);
  EXPECT_EQ(find_rtx_packet(5)->wire[0], 2);
  // 5 keeps its place as the oldest: it is evicted first.
  RtxCache cache(2);
  rtx_cache_insert(cache, 5, packet(5, 1));
  rtx_cache_insert(cache, 6, packet(6, 1));
  rtx_cache_insert(cache, 5, packet(5, 2));
  rtx_cache_insert(cache, 7, packet(7, 1));
  EXPECT_FALSE(rtx_cache_find(cache, 5).has_value());
  EXPECT_TRUE(rtx_cache_find(cache, 6).has_value());
}

TEST_F(RtxCacheFixture, RequestTotalsAddUpAndResetZeroesThem) {
  add_rtx_request_totals({256, 200, 3, 1});
  add_rtx_request_totals({4, 4, 0, 0});
  count_rtx_rejected_packet();
  RtxCacheStats s = snapshot_rtx_cache_stats();
  EXPECT_EQ(s.pt85_requests, 2u);
  EXPECT_EQ(s.pt85_requested_packets, 260u);
  EXPECT_EQ(s.pt85_fulfilled_packets, 204u);
  EXPECT_EQ(s.pt86_replies_sent, 204u);
  EXPECT_EQ(s.pt85_missed_packets, 56u);
  EXPECT_EQ(s.pt86_send_failures, 3u);
  EXPECT_EQ(s.pt85_cache_mismatches, 1u);
  EXPECT_EQ(s.pt85_burst_max, 256u);
  EXPECT_EQ(s.pt85_rejected, 1u);
  record_rtx_packet(packet(1, 1));
  reset_rtx_cache();
  s = snapshot_rtx_cache_stats();
  EXPECT_EQ(s.depth, 0u);
  EXPECT_EQ(s.pt85_requests + s.pt85_requested_packets + s.inserts + s.pt85_burst_max, 0u);
  EXPECT_EQ(s.capacity, 65536u);
}

RtpWirePacket sized_packet(uint16_t seq, size_t size, uint8_t fill) {
  RtpWirePacket p = packet(seq, fill);
  p.wire.assign(size, fill);
  p.timestamp = 352u * seq;
  p.payload_type = fill;
  return p;
}

void expect_held(const RtxCache& cache, uint16_t seq, size_t size, uint8_t fill) {
  const std::optional<RtpWirePacket> found = rtx_cache_find(cache, seq);
  ASSERT_TRUE(found.has_value()) << seq;
  EXPECT_EQ(found->wire, std::vector<uint8_t>(size, fill)) << seq;
  EXPECT_EQ(found->sequence, seq);
  EXPECT_EQ(found->timestamp, 352u * seq);
  EXPECT_EQ(found->payload_type, fill);
}

// A rebuilt session's packets go into the slab the last session's used: a
// clear (and a change of capacity) forgets the packets but keeps the slab, so
// a rebuild within a Play takes no memory afresh. Only the packets sent since
// the clear are found, the old ones never.
TEST(RtxCacheStorage, AClearKeepsTheSlabForTheNextSessionsPackets) {
  RtxCache cache(65536);
  const auto fill = [&](uint16_t first, size_t size, uint8_t mark) {
    for (uint16_t i = 0; i < 3000; ++i) {
      const auto seq = static_cast<uint16_t>(first + i);
      rtx_cache_insert(cache, seq, sized_packet(seq, size, mark));
    }
  };
  fill(64000, 1400, 1);  // wraps the sequence numbers
  const std::byte* const slab = cache.slab.get();
  const uint64_t bytes = rtx_cache_storage_bytes(cache);
  ASSERT_NE(slab, nullptr);
  expect_held(cache, 1463, 1400, 1);
  for (const uint64_t capacity : {uint64_t{65536}, uint64_t{16384}}) {
    rtx_cache_clear(cache, capacity);
    EXPECT_EQ(cache.depth, 0u);
    EXPECT_FALSE(rtx_cache_find(cache, 64000).has_value());
    fill(7, 1200, 2);
    EXPECT_EQ(cache.slab.get(), slab) << capacity;
    EXPECT_EQ(rtx_cache_storage_bytes(cache), bytes) << capacity;
    EXPECT_EQ(cache.depth, 3000u);
    EXPECT_FALSE(rtx_cache_holds(cache, 64000));
    EXPECT_FALSE(rtx_cache_holds(cache, 6));
    expect_held(cache, 3006, 1200, 2);
  }
}

// The Play's end gives the slab back: nothing is held, nothing old is found,
// and the next Play's first packet takes a slab afresh.
TEST_F(RtxCacheFixture, AReleaseGivesTheStorageBackAndTheNextPlayStartsAfresh) {
  for (uint16_t seq = 0; seq < 2000; ++seq) record_rtx_packet(sized_packet(seq, 1400, 3));
  const uint64_t held = get_rtx_cache_storage_bytes();
  EXPECT_GE(held, 2000u * 1400u);
  release_rtx_cache_storage();
  EXPECT_EQ(get_rtx_cache_storage_bytes(), 0u);
  EXPECT_EQ(get_rtx_cache_depth(), 0u);
  EXPECT_FALSE(is_rtx_packet_cached(5));
  EXPECT_FALSE(find_rtx_packet(1999).has_value());
  EXPECT_EQ(get_rtx_cache_capacity(), 65536u);
  record_rtx_packet(sized_packet(9, 1400, 4));
  EXPECT_EQ(get_rtx_cache_storage_bytes(), held);
  EXPECT_EQ(get_rtx_cache_depth(), 1u);
  EXPECT_FALSE(is_rtx_packet_cached(5));
  EXPECT_EQ(find_rtx_packet(9)->wire, std::vector<uint8_t>(1400, 4));
}

struct RoomCase {
  const char* name;
  uint64_t asked;
  uint64_t room;
};

class RtxCacheRoom : public RtxCacheFixture, public testing::WithParamInterface<RoomCase> {};

// The slots hold a datagram as large as the session's room, none larger: one
// larger is left out and counted, the slab stays as it is (no memory is taken
// while packets flow), an older packet under its number is not served in its
// place, and the cache goes on holding what fits.
TEST_P(RtxCacheRoom, ADatagramLargerThanTheRoomIsLeftOutAndCounted) {
  const uint64_t room = GetParam().room;
  size_rtx_cache_slots(GetParam().asked);
  ASSERT_TRUE(record_rtx_packet(sized_packet(1, room, 1)));
  const uint64_t storage = get_rtx_cache_storage_bytes();
  ASSERT_TRUE(record_rtx_packet(sized_packet(2, 100, 2)));
  EXPECT_FALSE(record_rtx_packet(sized_packet(3, room + 1, 3)));
  EXPECT_FALSE(record_rtx_packet(sized_packet(2, room + 1, 4)));  // the number comes round with a larger datagram
  EXPECT_TRUE(record_rtx_packet(sized_packet(4, room, 5)));
  RtxCacheStats s = snapshot_rtx_cache_stats();
  EXPECT_EQ(s.too_large_datagrams, 2u);
  EXPECT_EQ(s.inserts, 3u);
  EXPECT_EQ(s.depth, 2u);
  EXPECT_EQ(get_rtx_cache_storage_bytes(), storage);
  EXPECT_EQ(find_rtx_packet(1)->wire, std::vector<uint8_t>(room, 1));
  EXPECT_FALSE(is_rtx_packet_cached(2));
  EXPECT_FALSE(is_rtx_packet_cached(3));
  EXPECT_EQ(find_rtx_packet(4)->wire, std::vector<uint8_t>(room, 5));
}

INSTANTIATE_TEST_SUITE_P(Rooms, RtxCacheRoom,
                         testing::Values(RoomCase{"stereo_352_escape", 1412 + 36, 1448},
                                         RoomCase{"before_a_session", kRtxDefaultDatagramRoom, 1536},
                                         RoomCase{"stated_by_an_encoder", 4000, 4000},
                                         RoomCase{"beyond_any_udp_datagram", 100000, 65507}),
                         [](const auto& info) { return std::string(info.param.name); });

// The room of the last session keeps the slab and its packets (a rebuild takes
// no memory afresh); another room forgets the packets and gives the slab
// back, and the next packet takes a slab laid out for the new room.
TEST_F(RtxCacheFixture, OnlyAnotherRoomLaysTheSlotsOutAnew) {
  size_rtx_cache_slots(1448);
  ASSERT_TRUE(record_rtx_packet(sized_packet(1, 1448, 1)));
  const uint64_t storage = get_rtx_cache_storage_bytes();
  size_rtx_cache_slots(1448);
  EXPECT_EQ(get_rtx_cache_storage_bytes(), storage);
  EXPECT_EQ(find_rtx_packet(1)->wire, std::vector<uint8_t>(1448, 1));
  size_rtx_cache_slots(4000);
  EXPECT_EQ(get_rtx_cache_storage_bytes(), 0u);
  EXPECT_EQ(get_rtx_cache_depth(), 0u);
  ASSERT_TRUE(record_rtx_packet(sized_packet(2, 4000, 2)));
  EXPECT_GT(get_rtx_cache_storage_bytes(), storage);
  EXPECT_FALSE(is_rtx_packet_cached(1));
  size_rtx_cache_slots(kRtxDefaultDatagramRoom);
}

// A cache smaller than the sequence space wraps its ring: the oldest number
// goes for each new one, after a clear as before it.
TEST(RtxCacheStorage, AFullRingHandsItsOldestSlotToTheNewestNumber) {
  RtxCache cache(16384);
  for (int session = 0; session < 2; ++session) {
    for (uint32_t i = 0; i < 20000; ++i) rtx_cache_insert(cache, static_cast<uint16_t>(i + 100), packet(0, 3));
    EXPECT_EQ(cache.depth, 16384u);
    EXPECT_FALSE(rtx_cache_holds(cache, static_cast<uint16_t>(100 + 20000 - 16384 - 1)));
    EXPECT_TRUE(rtx_cache_holds(cache, static_cast<uint16_t>(100 + 20000 - 16384)));
    EXPECT_TRUE(rtx_cache_holds(cache, static_cast<uint16_t>(100 + 19999)));
    rtx_cache_clear(cache, 16384);
  }
}

}  // namespace
