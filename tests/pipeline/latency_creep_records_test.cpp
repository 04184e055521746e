// The latency-creep files appear only for WASAPI loopback sessions whose
// latency governor is enabled.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/latency_creep.h"
#include "pipeline_fixture.h"

using namespace std::chrono_literals;
using pipeline_test::loopback_settings;
using pipeline_test::UdpSink;

namespace {

// One short session that starts its worker and ends it normally.
void run_session(bool governor, int32_t refill_kind) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  set_packet_refill_source_kind(h, refill_kind);
  if (governor) enable_wasapi_latency_governor(h, std::string("legacy_reservoir_wasapi_observe_only_if_handle_worker_used"));
  ASSERT_TRUE(request_encoder_flush(h));
  EXPECT_TRUE(pipeline_test::closes_within(h, 5s));
}

}  // namespace

TEST(LatencyCreepRecords, OnlyAGovernedLiveSessionWritesThem) {
  {
    duv_test::ScopedTempCwd dir;
    run_session(false, 3);
    run_session(false, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / kLatCreepLogName));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / kLatCreepCsvName));
  }
  duv_test::ScopedTempCwd dir;
  run_session(true, 2);
  const std::string log = duv_test::read_file_text(dir.path() / kLatCreepLogName);
  EXPECT_NE(log.find("event=WIP016H11L_LATCREEP_CONFIG source=WASAPI_Loopback bottom_frames=0 target_frames=2816"),
            std::string::npos);
  EXPECT_NE(log.find("event=WIP016H11L_LATCREEP_GRAPH_GOVERNOR_CONFIG graph_owned=true"), std::string::npos);
  EXPECT_NE(log.find("event=WIP016H11M_LATCREEP_WORKER_EXIT reason=stop_after_drain_tail_guard "
                     "residual_tail_frames_discarded=0"),
            std::string::npos);
  EXPECT_NE(log.find(" packet_spsc_cap=16 rtp_timestamp_step_preserved=352"), std::string::npos);
  EXPECT_NE(duv_test::read_file_text(dir.path() / kLatCreepCsvName).find("FINAL"), std::string::npos);
}
