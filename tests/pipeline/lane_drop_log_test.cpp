#include "pipeline/lane_drop_log.h"

#include <gtest/gtest.h>

#include "support/lane_codec_fakes.h"
#include "pipeline/stream_handle_snapshot.h"
#include "support/pipeline_fixture.h"
#include "support/temp_dir_log_capture.h"
#include "support/text_lines.h"

using namespace std::chrono_literals;

namespace {

using duv_test::contains;

// The first drop is told at once; later ones wait for the interval and are
// then told together; nothing new, nothing told.
TEST(LaneDropLog, TellsTheFirstDropAtOnceAndLaterOnesAtMostOnceASecond) {
  AlacLaneEncoder encoder;
  encoder.mode = AlacLaneMode::NativeAppleReferenceDecodeGate;
  encoder.backend = "reference";
  LaneDropLog log;
  struct Step {
    int64_t now_us;
    uint64_t dropped_total;
    const char* expected;  // nullptr: no line
  };
  const Step steps[] = {
      {1000, 0, nullptr},
      {2000, 1, "dropped_since_last_line=1 dropped_blocks=1 "},
      {500000, 3, nullptr},
      {1001999, 4, nullptr},
      {1002000, 4, "dropped_since_last_line=3 dropped_blocks=4 "},
      {9000000, 4, nullptr},
      {9000001, 5, "dropped_since_last_line=1 dropped_blocks=5 "},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.now_us);
    encoder.dropped_blocks = step.dropped_total;
    encoder.last_error = "gate failed at " + std::to_string(step.now_us);
    const std::string line = next_lane_drop_line(log, encoder, step.now_us);
    if (step.expected == nullptr) {
      EXPECT_EQ(line, "");
      continue;
    }
    EXPECT_TRUE(contains(line, "zeVAdez ALAC_LANE_BLOCK_DROPPED: lane=native_apple_reference_decode_gate "
                               "backend=reference ")) << line;
    EXPECT_TRUE(contains(line, step.expected)) << line;
    EXPECT_TRUE(contains(line, "last_error=\"" + encoder.last_error + "\"")) << line;
  }
}

// A buffered lane-0 stream whose reference encoder writes a packet that fails the
// decode gate on marked blocks: each drop is in the log while the stream
// runs, not only in the count.
TEST(LaneDropLog, TheBufferedWorkerLogsAGateDropWhileStreaming) {
  const duv_test::TempDirLogCapture log;
  const duv_test::ScopedEnv no_oracle("QOALAC352_DISABLE_APPLE_ORACLE_RUNTIME", "1");
  pipeline_test::UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, pipeline_test::loopback_settings(sink.port, 103, 0));
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    destroy_alac_lane_encoder(h.alac_encoder);
    h.alac_encoder = create_alac_lane_encoder(44100, 2, 352, false, 0, lane_fakes::with_encode(lane_fakes::corrupting_encode));
    ASSERT_TRUE(h.alac_encoder->available) << h.alac_encoder->last_error;
  }
  PcmBlock block = pipeline_test::tone_block(0, 352 * 4);
  block[2 * 352] = lane_fakes::kDivergenceMarker;  // the second packet's block
  ASSERT_TRUE(push_pcm_or_return(h, block));
  ASSERT_TRUE(duv_test::wait_until([&] { return !log.lines_with("ALAC_LANE_BLOCK_DROPPED:").empty(); }, 10s))
      << "no drop line while the stream runs";
  const auto lines = log.lines_with("ALAC_LANE_BLOCK_DROPPED:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(contains(lines[0], "lane=auto_native_apple_ONLY ")) << lines[0];
  EXPECT_TRUE(contains(lines[0], "dropped_blocks=1 ")) << lines[0];
  EXPECT_TRUE(contains(lines[0], "reference decode gate failed")) << lines[0];
  EXPECT_TRUE(pipeline_test::closes_within(h, 10s));
  EXPECT_EQ(h.alac_encoded_packets, 3u);
}

}  // namespace
