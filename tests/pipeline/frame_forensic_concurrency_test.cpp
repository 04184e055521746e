// The source and bridge threads stamp one forensic ledger at once (run under
// ThreadSanitizer by the test script): no frame is lost from the final line.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "pipeline/frame_forensic.h"
#include "support/line_check.h"

namespace {

TEST(FrameForensicConcurrency, SourceAndBridgeThreadsStampOneLedger) {
  FrameForensicRecorder recorder;
  constexpr uint64_t kPackets = 300;
  arm_frame_forensics(recorder, "concurrency", kPackets * 352, kPackets, false);
  std::atomic<uint64_t> stamped{0};
  std::thread source([&] {
    for (uint64_t p = 0; p < kPackets; ++p) {
      const ClockStamp stamp = capture_clock_stamp();
      stamp_forensic_source_frames(recorder, p * 352, 352, 352, p + 1, stamp, stamp);
      stamped.store(p + 1);
    }
  });
  std::thread bridge([&] {
    uint64_t block = 0;
    while (block < kPackets) {
      if (stamped.load() <= block) {
        std::this_thread::yield();
        continue;
      }
      (void)stamp_forensic_bridge_block(recorder, 352, ++block, capture_clock_stamp(),
                                        std::string("hanoi_core_bridge"));
    }
  });
  source.join();
  bridge.join();
  const auto final_line = fsm_test::parse_kv_line(format_frame_forensic_final(recorder, std::string("end")));
  ASSERT_TRUE(final_line.has_value());
  EXPECT_EQ(final_line->at("frames_bridged"), std::to_string(kPackets * 352));
  EXPECT_EQ(final_line->at("missing_stamp_frames"), "0");
}

}  // namespace
