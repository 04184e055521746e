// The latency-creep files appear only for WASAPI loopback sessions whose
// latency governor is enabled; their detail line comes every 256th packet.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/latency_creep.h"
#include "pipeline/stream_handle_snapshot.h"
#include "support/pipeline_fixture.h"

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

namespace {

// The keys of the detail line in the order readers parse them.
const std::vector<std::string> kDetailKeys = {
    "epoch_unix_ns_qpc_calibrated", "event", "h11p_digest_mode", "h11p_detail_reason", "source", "build",
    "m01_ladder", "ladder_bottom_frames", "ladder_target_frames", "ladder_target_ms", "ladder_soft_high_frames",
    "ladder_hard_high_frames", "ladder_emergency_high_frames", "m02_source_policy", "m03_policy_lifecycle",
    "m04_wasapi_capture_buffer", "profile_capture_buffer_ms", "profile_idle_sleep_ms",
    "m05_graph_staged_source_bridge", "input_blocks_this_wake", "homepod_queue_sample_ok", "pcm_queue_depth",
    "homepod_queue_depth", "homepod_queue_frames", "m06_hanoi_private_translator", "translated_frames",
    "translator_blocks", "m07_ddr_prime_cache", "ddr_cache_frames", "ddr_target_frames", "ddr_target_ms",
    "ddr_error_frames", "ddr_low_streak", "ddr_critical_streak", "ddr_underflow_packets", "ddr_overwritten_frames",
    "m08_ddr_pll_asrc_ratio", "ddr_ratio", "ddr_ratio_target", "m09_rtp_packet_clock", "rtp_late_events",
    "rtp_reset_events", "rtp_max_late_us", "m10_packet_spsc", "packet_spsc_cap", "packet_spsc_depth",
    "m11_wasapi_trim_actuator", "trim_frames_total", "trim_events_total", "emergency_rebase_total",
    "last_trim_action", "m12_soft_reanchor_flush", "soft_reanchor_requests", "soft_reanchor_success",
    "m13_runtime_buffer_governor", "graph_owned", "graph_decision_action", "graph_decision_trim_frames",
    "m14_receiver_feedback_pll", "enabled", "locked", "samples", "accepted", "rejected", "raw_ppm", "filtered_ppm",
    "applied_ppm", "last_rtt_us", "last_sample_age_ms", "m15_gentle_pll_sample_surgery",
    "m16_brel_cache_raise_governor", "m17_render_cache_escalation", "m18_frame_forensic_ledger",
    "source_age_p50_us", "source_age_p95_us", "source_age_max_us", "source_age_p50_ms", "source_age_p95_ms",
    "source_age_max_ms", "oldest_live_frame_index", "newest_live_frame_index", "source_age_trim_frames_total",
    "source_age_trim_events_total", "source_age_emergency_rebase_total", "h11o_source_age_signal_valid",
    "h11o_live_stamp_spans", "h11o_total_stamp_spans", "h11o_forced_live_stamp_spans",
    "h11o_filler_live_stamp_spans", "decision_basis", "estimated_live_backlog_ms", "rtp_timestamp_step_preserved"};

std::map<std::string, std::string> parse_detail_line(const std::string& line, std::vector<std::string>& keys) {
  std::map<std::string, std::string> values;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const size_t eq = word.find('=');
    keys.push_back(word.substr(0, eq));
    values[keys.back()] = eq == std::string::npos ? "" : word.substr(eq + 1);
  }
  return values;
}

std::vector<std::string> detail_lines(const std::filesystem::path& log) {
  std::vector<std::string> lines;
  std::istringstream text(duv_test::read_file_text(log));
  std::string line;
  while (std::getline(text, line)) {
    if (line.find(" event=WIP016H11L_LATCREEP_1S ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

struct DetailCase {
  const char* name;
  const char* full_log;  // DUVURAV_LATCREEP_FULL_LOG, or unset
  const char* digest_mode;
  const char* reason;
};

class LatencyCreepDetail : public testing::TestWithParam<DetailCase> {};

// A governed live session evaluates on its 256th and 512th packet; within the
// startup minute both evaluations write a detail line. The sender sends as
// fast as the worker encodes (its clock never waits), and the producer keeps
// the cache near its target, so the 512 packets take a fraction of a second.
// On a starved host the source ages and late sends pass the anomaly thresholds
// and the line reads "anomaly", rightly; this test is about the cadence, so
// the thresholds are set out of reach.
TEST_P(LatencyCreepDetail, EveryTwoHundredFiftySixthPacketWritesOneLine) {
  duv_test::ScopedTempCwd dir;
  duv_test::ScopedEnv full_log("DUVURAV_LATCREEP_FULL_LOG", GetParam().full_log);
  const char* out_of_reach = "1000000000";
  duv_test::ScopedEnv p95_warn("DUVURAV_LATCREEP_P95_WARN_US", out_of_reach);
  duv_test::ScopedEnv p95_hard("DUVURAV_LATCREEP_P95_HARD_US", out_of_reach);
  duv_test::ScopedEnv max_hard("DUVURAV_LATCREEP_MAX_HARD_US", out_of_reach);
  duv_test::ScopedEnv late_burst("DUVURAV_LATCREEP_RTP_LATE_BURST", out_of_reach);
  duv_test::ScopedEnv max_late("DUVURAV_LATCREEP_RTP_MAX_LATE_WARN_US", out_of_reach);
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  h.sender_clock = SenderClock{steady_clock_ns, [](int64_t) {}};
  set_packet_refill_source_kind(h, 2);
  enable_wasapi_latency_governor(h, std::string("legacy_reservoir_wasapi_observe_only_if_handle_worker_used"));
  uint64_t pushed = 0;
  ASSERT_TRUE(duv_test::wait_until(
      [&] {
        const StreamHandleSnapshot s = snapshot_stream_handle(h);
        if (s.alac_encoded_packets >= 560) return true;
        while (pushed < (s.rtp_packets + 12) * 352) {
          PcmBlock block = pipeline_test::tone_block(pushed, 352);
          EXPECT_TRUE(push_pcm_or_return(h, block));
          pushed += 352;
        }
        return false;
      },
      30s));
  EXPECT_TRUE(pipeline_test::closes_within(h, 5s));
  // What the cache still held drains without evaluations: below the 768th packet.
  ASSERT_LT(h.alac_encoded_packets, 768u);

  const std::vector<std::string> lines = detail_lines(dir.path() / kLatCreepLogName);
  ASSERT_EQ(lines.size(), 2u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::vector<std::string> keys;
    const std::map<std::string, std::string> v = parse_detail_line(line, keys);
    EXPECT_EQ(keys, kDetailKeys) << line;
    EXPECT_EQ(v.at("h11p_digest_mode"), GetParam().digest_mode);
    EXPECT_EQ(v.at("h11p_detail_reason"), GetParam().reason) << line;
    EXPECT_EQ(v.at("source"), "WASAPI_Loopback");
    EXPECT_EQ(v.at("ladder_target_frames"), "2816");
    EXPECT_EQ(v.at("ladder_target_ms"), "63.855");
    EXPECT_EQ(v.at("ddr_target_frames"), "2816");
    EXPECT_EQ(v.at("ddr_target_ms"), "64");
    EXPECT_EQ(v.at("profile_capture_buffer_ms"), "60");
    EXPECT_EQ(v.at("ddr_underflow_packets"), "0");
    EXPECT_EQ(v.at("packet_spsc_cap"), "16");
    EXPECT_EQ(v.at("graph_owned"), "true");
    EXPECT_EQ(v.at("last_rtt_us"), "0");
    EXPECT_EQ(v.at("decision_basis"), "native_wasapi_qpc_true_source_age");
    EXPECT_EQ(v.at("rtp_timestamp_step_preserved"), "352");
    // Evaluation i comes with packet 256 i; a packet reads 352 frames at a
    // ratio of at least 0.99, all of which the translator had moved. A busy
    // handle mutex leaves the handle's figures at 0.
    if (v.at("homepod_queue_sample_ok") == "true") {
      const uint64_t translated = std::stoull(v.at("translated_frames"));
      EXPECT_GE(translated, (i + 1) * 250 * 352) << line;
      EXPECT_LE(translated, pushed) << line;
    } else {
      EXPECT_EQ(v.at("homepod_queue_sample_ok"), "false") << line;
      EXPECT_EQ(v.at("packet_spsc_depth"), "0") << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LatencyCreepDetail,
                         testing::Values(DetailCase{"startup_digest", nullptr, "true", "startup"},
                                         DetailCase{"full_log", "1", "false", "full_env"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
