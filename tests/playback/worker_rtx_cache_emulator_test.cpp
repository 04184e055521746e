// The retransmit cache's memory over one Play against the receiver emulator:
// the session's start gives the slots room for the largest datagram its
// encoder can make; a receiver that drops the control connection makes the
// worker rebuild the session, and the rebuilt session writes into the slab
// the first one used; the user's stop ends the Play, and the slab goes back to
// the system.
#include <gtest/gtest.h>

#include <cstddef>
#include <mutex>

#include "alac/alac352_encode_result.h"
#include "rtp/rtx_cache_global.h"
#include "support/session_emulator_support.h"
#include "supervised_session.h"
#include "support/worker_emulator_support.h"

namespace {

using namespace playback_test;
using namespace std::chrono_literals;

const std::byte* cache_slab() {
  std::lock_guard<std::mutex> lock(g_rtx_cache_mutex);
  return g_rtx_cache.slab.get();
}

uint64_t cache_room() {
  std::lock_guard<std::mutex> lock(g_rtx_cache_mutex);
  return g_rtx_cache.datagram_room;
}

TEST(PlaybackWorkerRetransmitCacheConcurrency, ARebuildKeepsTheSlabAndThePlaysEndGivesItBack) {
  const ShortRtspTimeout timeout;
  ReceiverEmulator emulator({"--drop-after-rtp", "400"});
  ASSERT_NE(emulator.port(), 0);
  write_play_settings(SourceKind::TestTone);
  WorkerRunner worker(emulator_address(emulator), 1731);
  ASSERT_GE(wait_rtp_count(emulator, 100, 20s), 100u);
  const std::byte* const first_session_slab = cache_slab();
  ASSERT_NE(first_session_slab, nullptr);
  const uint64_t first_session_bytes = get_rtx_cache_storage_bytes();
  EXPECT_EQ(cache_room(), kAlac352EscapeBytes + kRtpWireOverhead);

  ASSERT_EQ(wait_for_events(emulator, {"\"event\": \"record\"", "\"conn\": 2"}, 1, 40000ms).size(), 1u)
      << "no rebuilt session";
  const size_t before_rebuilt_audio = emulator.events({"\"event\": \"rtp\""}).size();
  ASSERT_GE(wait_rtp_count(emulator, before_rebuilt_audio + 50, 20s), before_rebuilt_audio + 50);
  EXPECT_EQ(cache_slab(), first_session_slab);
  EXPECT_EQ(get_rtx_cache_storage_bytes(), first_session_bytes);
  EXPECT_GT(get_rtx_cache_depth(), 0u);
  EXPECT_EQ(snapshot_rtx_cache_stats().too_large_datagrams, 0u);

  request_stop(StopSource::UserButton, "test_user_stop");
  ASSERT_TRUE(worker.finish(15000ms));
  EXPECT_EQ(cache_slab(), nullptr);
  EXPECT_EQ(get_rtx_cache_storage_bytes(), 0u);
  EXPECT_EQ(get_rtx_cache_depth(), 0u);
}

}  // namespace
