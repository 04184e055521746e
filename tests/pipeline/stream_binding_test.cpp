/*
 * Checks what a StreamHandle holds once its data path or session is set up, and which later calls
 * may still change it. configure_stream_data_path turns requested settings into stored ones and
 * queue limits, and bind_stream_handle_session also takes a control socket and decides whether
 * periodic time sync is armed. The remaining tests adjust a configured handle, where order
 * matters: a setting can be locked once the worker runs, and the threads are held before a queue
 * is inspected. Results are read from the handle itself, from its proof texts or from a snapshot.
 */
#include "pipeline/stream_binding.h"

#include <gtest/gtest.h>

#include "pipeline/stream_handle_snapshot.h"
#include "support/pipeline_fixture.h"

using pipeline_test::loopback_settings;
using pipeline_test::UdpSink;

// The first group is what is asked for; the stored_ fields and the four limits are what the handle
// must hold afterwards. Limits come as blocks and as frames, for the PCM queue and for the homepod
// queue.
struct DataPathCase {
  const char* name;
  int32_t stream_type;
  uint32_t preroll;
  uint32_t burst;
  int32_t payload_type;
  uint32_t stored_type, stored_preroll, stored_burst;
  uint8_t stored_payload;
  uint64_t pcm_blocks, homepod_blocks, pcm_frames, homepod_frames;
};

class DataPathTest : public testing::TestWithParam<DataPathCase> {};

TEST_P(DataPathTest, StoresTypeRatesAndBufferedCapacities) {
  const DataPathCase& c = GetParam();
  UdpSink sink;
  StreamDataPathSettings d = loopback_settings(sink.port, c.stream_type);
  d.t103_preroll_frames = c.preroll;
  d.t103_burst_rate_x1000 = c.burst;
  d.payload_type = c.payload_type;
  StreamHandle h;
  configure_stream_data_path(h, d);
  EXPECT_EQ(h.stream_type, c.stored_type);
  EXPECT_EQ(h.t103_preroll_frames, c.stored_preroll);
  EXPECT_EQ(h.t103_burst_rate_x1000, c.stored_burst);
  EXPECT_EQ(h.rtp_payload_type, c.stored_payload);
  EXPECT_EQ(h.pcm_queue_capacity_blocks, c.pcm_blocks);
  EXPECT_EQ(h.homepod_queue_capacity_blocks, c.homepod_blocks);
  EXPECT_EQ(h.pcm_queue_max_frames, c.pcm_frames);
  EXPECT_EQ(h.homepod_queue_max_frames, c.homepod_frames);
  // The proof text has to agree with the stored payload type, not the requested one: a request for
  // 100 is stored as 96 and reported as pt96_default.
  EXPECT_NE(h.proof.m1_text.find(c.stored_payload == 106 ? "rtp_payload_type_probe=pt106_experimental"
                                                         : "rtp_payload_type_probe=pt96_default"),
            std::string::npos);
}

// A burst rate of 0 becomes 3000 and 500 is raised to 1000, while 2500 stays. Type 0 is stored as
// 96, and type 96 stores a preroll of 0 whatever was asked. For type 103 a preroll of 441000 lifts
// the frame limits to 793800 and 1146600, so the queues can hold the preroll with room to spare;
// without one they are 705600 and 1058400.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataPathTest,
    testing::Values(
        DataPathCase{"buffered_no_preroll", 103, 0, 0, 96, 103, 0, 3000, 96, 4096, 8192, 705600, 1058400},
        DataPathCase{"buffered_long_preroll", 103, 441000, 2500, 106, 103, 441000, 2500, 106, 4096, 8192,
                     441000 + 352800, 441000 + 705600},
        DataPathCase{"realtime_ignores_preroll", 96, 44100, 500, 100, 96, 0, 1000, 96, 256, 512, 88200, 176400},
        DataPathCase{"type_zero_is_realtime", 0, 0, 0, 96, 96, 0, 3000, 96, 256, 512, 88200, 176400}),
    [](const testing::TestParamInfo<DataPathCase>& info) { return std::string(info.param.name); });

TEST(StreamBinding, RouteSummaryDescribesTheDataPath) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  EXPECT_TRUE(h.sender_enabled);
  EXPECT_FALSE(h.proof.m1);
  EXPECT_TRUE(h.proof.m9);
  // These are fragments rather than the whole line, so other fields can be added or moved without
  // breaking the test. The leading space keeps a key from matching the tail of a longer one.
  for (const char* part : {" socket_bound=true", " sender_thread=pending_until_first_alac_packet",
                           " setup_record_spf=352", " airplay_mode=type96_realtime",
                           " alac_lane=qoown_safe_escape_production", " epoch_seq=100", " epoch_source=test epoch"}) {
    EXPECT_NE(h.proof.m1_text.find(part), std::string::npos) << part << " in " << h.proof.m1_text;
  }
  StreamHandle unbound;
  // With port 0 no data socket is opened and the sender stays disabled.
  configure_stream_data_path(unbound, loopback_settings(0));
  EXPECT_FALSE(unbound.sender_enabled);
  EXPECT_EQ(unbound.data_socket, -1);
}

// The variable switches the feature off, so armed is false for the values that count as set.
struct ArmingCase {
  const char* name;
  const char* value;  // of DUVURAV_DISABLE_PERIODIC_PT84_IN_RTP_THREAD, null: unset
  bool armed;
};

class PeriodicTimeSyncArmingTest : public testing::TestWithParam<ArmingCase> {};

TEST_P(PeriodicTimeSyncArmingTest, FollowsTheExactSwitch) {
  UdpSink sink, control;
  duv_test::ScopedEnv env("DUVURAV_DISABLE_PERIODIC_PT84_IN_RTP_THREAD", GetParam().value);
  StreamHandle h;
  // The session gets the control sink's own descriptor, and the handle must store that same number
  // rather than open another socket.
  bind_stream_handle_session(h, loopback_settings(sink.port), {"127.0.0.1", 7001, control.port, control.socket});
  EXPECT_EQ(h.periodic_pt84_armed, GetParam().armed);
  EXPECT_NE(h.proof.m4_text.find(std::string(" zeVAdez_PERIODIC_PT84_ARMED=") + (GetParam().armed ? "true" : "false")),
            std::string::npos);
  EXPECT_EQ(h.control_socket, control.socket);
}

// The match is on exact spelling: TRUE, on and 1 disarm, but True and 2 do not and leave time sync
// armed.
INSTANTIATE_TEST_SUITE_P(Values, PeriodicTimeSyncArmingTest,
                         testing::Values(ArmingCase{"unset", nullptr, true}, ArmingCase{"one", "1", false},
                                         ArmingCase{"upper_true", "TRUE", false}, ArmingCase{"on", "on", false},
                                         ArmingCase{"mixed_case_true", "True", true}, ArmingCase{"two", "2", true}),
                         [](const testing::TestParamInfo<ArmingCase>& info) { return std::string(info.param.name); });

TEST(StreamBinding, NoControlSocketLeavesTimeSyncDisarmed) {
  UdpSink sink;
  StreamHandle h;
  // A descriptor of -1 stands for no control socket.
  bind_stream_handle_session(h, loopback_settings(sink.port), {"127.0.0.1", 7001, 0, -1});
  EXPECT_FALSE(h.periodic_pt84_armed);
}

TEST(StreamBinding, RefillKindAppliesOnlyBeforeTheWorkerStarts) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  // Out-of-range kinds are clamped to 0 through 3: -5 becomes 0 and 7 becomes 3.
  set_packet_refill_source_kind(h, -5);
  EXPECT_EQ(h.packet_refill_source_kind, 0u);
  set_packet_refill_source_kind(h, 7);
  EXPECT_EQ(h.packet_refill_source_kind, 3u);
  // The flush request starts the worker. From then on the kind is fixed, so the later request for
  // 1 leaves 3 in place.
  ASSERT_TRUE(request_encoder_flush(h));
  set_packet_refill_source_kind(h, 1);
  EXPECT_EQ(h.packet_refill_source_kind, 3u);
  EXPECT_TRUE(pipeline_test::closes_within(h, std::chrono::seconds(5)));
}

TEST(StreamBinding, GovernorDecisionKeepsThresholdsForZerosAndEpochResetClearsQueuesOnce) {
  UdpSink sink;
  StreamHandle h;
  configure_stream_data_path(h, loopback_settings(sink.port));
  apply_buffer_governor_decision(h, 2, 500, 2816, 4224, 5632, 11025);
  // Action and trim are replaced by each decision, but a zero threshold means no change: 5632 from
  // the first call survives the second.
  apply_buffer_governor_decision(h, 1, 352, 0, 0, 0, 0);
  const StreamHandleSnapshot s = snapshot_stream_handle(h);
  EXPECT_EQ(s.governor_decision_action, 1);
  EXPECT_EQ(s.governor_trim_frames, 352u);
  EXPECT_EQ(s.governor_hard_high_frames, 5632u);

  // The threads are held before the push; otherwise they could take the block, and the queue sizes
  // below would not show what the resets did.
  pipeline_test::hold_threads(h);
  PcmBlock block = pipeline_test::tone_block(0, 352);
  ASSERT_TRUE(push_pcm_or_return(h, block));
  // Naming generation 1 leaves the queued block alone; only the move to generation 2 below empties
  // the queue.
  reset_wasapi_source_epoch(h, 1, 5, "same generation");
  EXPECT_EQ(h.pcm_queue.size(), 1u);
  EXPECT_EQ(h.wasapi_device_generation.load(), 1u);
  const uint16_t sequence = h.next_sequence;
  reset_wasapi_source_epoch(h, 2, 2, "legacy_hot_rebind_new_capture_source");
  EXPECT_EQ(h.wasapi_device_generation.load(), 2u);  // the worker finds this output's rate afresh
  EXPECT_TRUE(h.pcm_queue.empty());
  EXPECT_EQ(h.pcm_queue_frames, 0u);
  // The reset discards audio but not the packet numbering, which goes on without a jump.
  EXPECT_EQ(h.next_sequence, sequence);
}

TEST(StreamHandleSnapshot, DerivedValues) {
  EXPECT_EQ(init_stream_handle_snapshot().volume_db, -20.0);
  EXPECT_EQ(init_stream_handle_snapshot().ddr_ratio, 1.0);
  StreamHandle h;
  h.volume_gain = 0.0f;
  // A gain of 0 has no finite decibel value, so -999 stands in for it; a gain of 1 is 0 dB.
  EXPECT_EQ(snapshot_stream_handle(h).volume_db, -999.0);
  h.volume_gain = 1.0f;
  for (int i = 0; i < 10; ++i) h.packet_queue.emplace_back();
  const StreamHandleSnapshot s = snapshot_stream_handle(h);
  EXPECT_EQ(s.volume_db, 0.0);
  // Ten queued packets of 352 frames each.
  EXPECT_EQ(s.packet_spsc_frames, 3520u);
  // The handle was never started, so no time has passed and no worker is reported.
  EXPECT_EQ(s.elapsed_sec, 0u);
  EXPECT_FALSE(s.survival_pass);
  EXPECT_FALSE(s.audio_worker_running);
  EXPECT_TRUE(s.audio_worker_exception_detail.empty());
}
