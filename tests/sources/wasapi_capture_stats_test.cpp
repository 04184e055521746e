// Capture statistics: the sequence-checked copy, the counters, and the text shortener.
#include "sources/wasapi_capture_stats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sources/wasapi_capture_config.h"

namespace {

// An untouched record has sequence 0, which is even and so counts as consistent. Readers must
// therefore tell "nothing published yet" by the zero generation, not by the consistency flag.
TEST(WasapiCaptureStats, FreshRecordReadsZeroAndConsistent) {
  WasapiCaptureStatsShared stats;
  const WasapiCaptureStats copy = read_wasapi_capture_stats(stats);
  EXPECT_TRUE(copy.snapshot_consistent);
  EXPECT_EQ(copy.sequence, 0u);
  EXPECT_EQ(copy.source_generation, 0u);
  EXPECT_EQ(copy.original_frames_total, 0u);
  EXPECT_TRUE(copy.endpoint_id.empty());
  EXPECT_TRUE(copy.endpoint_name.empty());
}

// Some fields are overwritten by each update and others add up. After two updates the totals are 2
// * 480 = 960 original and 2 * 441 = 882 resampled frames, while buffer_frames, the flags and the
// first-block mark show the second update alone.
TEST(WasapiCaptureStats, UpdateStoresFieldsAndCounts) {
  WasapiCaptureStatsShared stats;
  WasapiStatsUpdate update;
  update.source_generation = 2;
  update.endpoint_generation = 2;
  update.endpoint_state = 1;
  update.device_position = 960;
  update.qpc_100ns = 19;
  update.packet_frames = 480;
  update.flags = qom::kBufferFlagDataDiscontinuity | qom::kBufferFlagSilent;
  update.delivered_frames = 441;
  update.first_block = true;
  publish_wasapi_capture_stats(stats, update, "sink_a", "Sink A");
  // Dropping the discontinuity bit for the second update separates the two counters: one
  // discontinuity, two silent buffers.
  update.flags = qom::kBufferFlagSilent;
  update.first_block = false;
  publish_wasapi_capture_stats(stats, update, "sink_a", "Sink A");
  const WasapiCaptureStats copy = read_wasapi_capture_stats(stats);
  EXPECT_TRUE(copy.snapshot_consistent);
  // Each publish moves the sequence by two, odd while writing and even when done, so two updates
  // end at 4.
  EXPECT_EQ(copy.sequence, 4u);
  EXPECT_EQ(copy.wasapi_qpc_us, 1u);  // the integer tenth of 19
  EXPECT_EQ(copy.original_frames_total, 960u);
  EXPECT_EQ(copy.resampled_frames_total, 882u);
  EXPECT_EQ(copy.discontinuity_count, 1u);
  EXPECT_EQ(copy.silent_buffer_count, 2u);
  EXPECT_EQ(copy.buffer_frames, 480u);
  EXPECT_EQ(copy.capture_flags, qom::kBufferFlagSilent);
  EXPECT_FALSE(copy.source_epoch_first_block);
  EXPECT_EQ(copy.graph_submitted_frames_total, 0u);
  EXPECT_EQ(copy.endpoint_id, "sink_a");
  EXPECT_EQ(copy.endpoint_name, "Sink A");
}

TEST(WasapiCaptureStats, OddSequenceGivesUpAfterEightTries) {
  WasapiCaptureStatsShared stats;
  // An odd sequence means a write is in progress, and here no writer will ever finish it. The
  // reader must give up with an inconsistent, unfilled copy rather than spin or return the stored
  // 3.
  stats.sequence.store(7);
  stats.source_generation.store(3);
  const WasapiCaptureStats copy = read_wasapi_capture_stats(stats);
  EXPECT_FALSE(copy.snapshot_consistent);
  EXPECT_EQ(copy.source_generation, 0u);  // never copied
}

TEST(WasapiCaptureStats, ConfigDefaults) {
  WasapiCaptureConfig config;
  // The index and the log sink are set beforehand to show that init overwrites old contents and
  // does not merely fill in gaps.
  config.device_index = 4;
  config.log_sink = [](const std::string&) {};
  init_wasapi_capture_config(config);
  EXPECT_EQ(config.device_index, -1);
  EXPECT_TRUE(config.device_id.empty());
  EXPECT_EQ(config.sample_rate, 48000u);
  EXPECT_EQ(config.channels, 2u);
  EXPECT_EQ(config.source_block_frames, 480u);
  EXPECT_EQ(config.capture_buffer_ms, 60u);
  EXPECT_EQ(config.idle_sleep_ms, 2u);
  EXPECT_FLOAT_EQ(config.gain, 1.0f);
  EXPECT_TRUE(config.hot_rebind);
  EXPECT_EQ(config.rebind_timeout_ms, 15000u);
  EXPECT_FALSE(config.log_sink);
}

// At a limit of 96, the 100 characters become 46 from the front, three dots and 48 from the end,
// 97 in all. A limit of 5 gives a plain cut with no dots, and text of exactly the limit stays as
// it is.
TEST(WasapiCaptureStats, EllipsizeMiddle) {
  const std::string hundred = std::string(50, 'a') + std::string(50, 'b');
  const std::string expected_96 = std::string(46, 'a') + "..." + std::string(48, 'b');
  EXPECT_EQ(ellipsize_middle(hundred, 96), expected_96);
  EXPECT_EQ(ellipsize_middle(hundred, 96).size(), 97u);
  EXPECT_EQ(ellipsize_middle(hundred, 5), "aaaaa");
  EXPECT_EQ(ellipsize_middle(std::string(96, 'x'), 96), std::string(96, 'x'));
  EXPECT_EQ(ellipsize_middle("short", 96), "short");
}

// A writer publishes updates whose fields all derive from one counter; every
// consistent copy a reader takes must hold one update's values, never a mix.
TEST(WasapiCaptureStatsConcurrency, ConsistentCopiesNeverMixUpdates) {
  WasapiCaptureStatsShared stats;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t i = 1; i <= 20000; ++i) {
      WasapiStatsUpdate update;
      // Every value follows from i, so the reader can rebuild the whole update from the generation
      // and spot a field from another one.
      update.source_generation = i;
      update.endpoint_generation = i;
      update.device_position = i * 10;
      update.qpc_100ns = i * 100;
      update.packet_frames = static_cast<uint32_t>(i);
      const std::string id = "id" + std::to_string(i);
      publish_wasapi_capture_stats(stats, update, id, id);
    }
    // Set after the last publish, so the reader loop overlaps the writes and then ends.
    done.store(true);
  });
  uint64_t consistent = 0;
  uint64_t mixed = 0;
  while (!done.load()) {
    const WasapiCaptureStats copy = read_wasapi_capture_stats(stats);
    // Generation 0 is the record before the first update. It is consistent but does not follow the
    // pattern for i, so it is skipped.
    if (!copy.snapshot_consistent || copy.source_generation == 0) continue;
    ++consistent;
    const uint64_t i = copy.source_generation;
    // The time is stored in microseconds: i * 100 units of 100 ns become i * 10.
    const bool one_update = copy.endpoint_generation == i && copy.device_position == i * 10 &&
                            copy.wasapi_qpc_us == i * 10 && copy.buffer_frames == i &&
                            copy.endpoint_id == "id" + std::to_string(i) && copy.sequence % 2 == 0;
    if (!one_update) ++mixed;
  }
  writer.join();
  const WasapiCaptureStats last = read_wasapi_capture_stats(stats);
  EXPECT_TRUE(last.snapshot_consistent);
  EXPECT_EQ(last.source_generation, 20000u);
  // The frame total sums 1 to 20000, which is 200010000, so one lost or doubled update would show.
  EXPECT_EQ(last.original_frames_total, 20000u * 20001u / 2);
  // Without at least one consistent copy the check for mixed updates would pass without having
  // tested anything.
  EXPECT_GT(consistent, 0u);
  EXPECT_EQ(mixed, 0u);
}

}  // namespace
