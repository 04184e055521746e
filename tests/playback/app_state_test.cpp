/*
 * Checks the starting values of the process-wide playback state, the limits PlaybackControl puts
 * on gain and frame counts, and the way a stop request is recorded and logged. The gain and frame
 * tests work on a PlaybackControl of their own, while the AppState and StopRequest tests share
 * g_state and g_stop_source_record. The stop test leaves the stop flag, the latch and the record
 * set, so the tests of initial values have to run before it in the same process.
 */
#include "playback/app_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "core/log.h"
#include "pipeline/latency_profile.h"
#include "playback/stop_request.h"
#include "sources/wasapi_capture_stats.h"
#include "support/test_support.h"

namespace {

TEST(AppState, InitialValuesBeforeAnyPlay) {
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  EXPECT_EQ(g_state.compacted_log.budget, 120000u);
  EXPECT_EQ(g_state.source_kind, SourceKind::AudioFile);
  EXPECT_EQ(g_state.latency_profile, LatencyProfileId::MusicStreaming2000ms);
  EXPECT_EQ(g_state.stream_type.load(), 96);
  EXPECT_EQ(g_state.rtp_payload_type_mode.load(), 0);
  EXPECT_FALSE(g_state.pt106_lab_mode.load());
  EXPECT_FALSE(g_state.playback_active.load());
  EXPECT_FALSE(g_state.stop.load());
  EXPECT_EQ(g_state.alac_lane_mode.load(), AlacLaneMode::AutoNativeAppleOnly);
  EXPECT_FALSE(g_state.prefer_ipv6);
  EXPECT_FALSE(g_state.hidden_type103_probe.load());
  EXPECT_FALSE(g_state.loop_audio_file.load());
  EXPECT_FALSE(g_state.experiment30_engine.load());
  EXPECT_EQ(g_state.tone_channel_mode, 2);
  EXPECT_FALSE(g_state.console_paused);
  EXPECT_TRUE(g_state.discovered_receivers.empty());
  EXPECT_TRUE(g_state.wasapi_endpoints.empty());
  EXPECT_TRUE(g_state.audio_file_path.empty());
  // The gain is held in millionths, so 100000 is a gain of 0.1.
  EXPECT_EQ(g_state.playback_control.gain_micro.load(), 100000);
  EXPECT_EQ(g_state.playback_control.push_frames.load(), 1760u);
  // Together with the 1760 push frames this is the pair the profile getters give for profile 2.
  // Both are whole 352-frame packets: 5 and 251.
  EXPECT_EQ(g_state.playback_control.prebuffer_frames.load(), 88352u);
  EXPECT_EQ(g_state.playback_control.stop_latch.load(), 0);
  const ControlSession& session = g_state.control_session;
  EXPECT_EQ(session.client, nullptr);
  EXPECT_EQ(session.control_socket, -1);
  EXPECT_EQ(session.frames_per_packet, 352u);
  EXPECT_EQ(session.transport.ip_family, "ipv4");
  EXPECT_EQ(session.transport.frames_per_packet, 352u);
  // The id exists twice, in the session and in its transport, and the two must agree from the
  // start. 36 characters is a UUID's text form, 32 hex digits and four hyphens.
  EXPECT_EQ(session.transport.session_uuid, session.session_uuid);
  EXPECT_EQ(session.session_uuid.size(), 36u);
  EXPECT_EQ(session.phase, SerializerPhase::Idle);
  EXPECT_EQ(session.generation.load(), 0u);
  EXPECT_FALSE(session.connected);
}

TEST(AppState, ProcessObjectsStartEmpty) {
  // The idle source is the name "None", not an empty string, unlike the detail and the thread.
  EXPECT_EQ(g_stop_source_record.stop_source, "None");
  EXPECT_TRUE(g_stop_source_record.stop_detail.empty());
  EXPECT_TRUE(g_stop_source_record.stop_thread.empty());
  EXPECT_TRUE(g_wasapi_capture_stats.endpoint_id.empty());
  EXPECT_EQ(g_wasapi_capture_stats.sequence.load(), 0u);
}

struct GainCase {
  float gain;
  // The expected stored gain in millionths, after clamping and rounding.
  int32_t micro;
};

class PlaybackControlGainTest : public testing::TestWithParam<GainCase> {};

TEST_P(PlaybackControlGainTest, ClampsAndRoundsTheGain) {
  PlaybackControl control(GetParam().gain, 10, 5);
  EXPECT_EQ(control.gain_micro.load(), GetParam().micro);
  // The setter returns the value it replaced, so this expects the constructor's result once more,
  // and the next line sees the new one.
  EXPECT_EQ(set_live_source_gain(control, 0.5f), GetParam().micro);
  EXPECT_EQ(control.gain_micro.load(), 500000);
}

INSTANTIATE_TEST_SUITE_P(Gains, PlaybackControlGainTest,
                         testing::Values(GainCase{0.1f, 100000}, GainCase{1.0f, 1000000}, GainCase{7.0f, 1000000},
                                         GainCase{0.0f, 3}, GainCase{-1.0f, 3}, GainCase{0.0000025f, 3},
                                         GainCase{std::nanf(""), 3}));

// The minimum of 64 applies when push frames are read: the 10 given here reads back as 64, and so
// does the 1 stored later. The prebuffer has no such minimum, as its 5 shows. The setter returns
// the push frames in force before the call, 64 and not the raw 10.
TEST(PlaybackControl, PushFramesNeverBelow64AndStopLatchOnlySets) {
  PlaybackControl control(0.1f, 10, 5);
  EXPECT_EQ(live_push_frames(control), 64u);
  EXPECT_EQ(live_prebuffer_frames(control), 5u);
  EXPECT_EQ(set_live_push_and_prebuffer_frames(control, 352, 2816), 64u);
  EXPECT_EQ(live_push_frames(control), 352u);
  EXPECT_EQ(live_prebuffer_frames(control), 2816u);
  EXPECT_EQ(set_live_push_and_prebuffer_frames(control, 1, 0), 352u);
  EXPECT_EQ(live_push_frames(control), 64u);
  // The stored 3 millionths would read as 3.0e-6; the getter applies the floor again and gives the
  // floor itself.
  EXPECT_FLOAT_EQ(live_source_gain(PlaybackControl(0.0f, 64, 0)), 3.1622776e-6f);
  // Latching returns the earlier value, so 0 marks the first request and 1 a repeat.
  EXPECT_EQ(latch_live_stop_request(control), 0);
  EXPECT_EQ(latch_live_stop_request(control), 1);
}

TEST(PlaybackControl, ProfileGetters) {
  // Both arrays are indexed by profile number, so their order has to follow the profile codes.
  const uint32_t push[] = {352, 352, 1760, 352, 352};
  const uint32_t prebuffer[] = {1408, 2816, 88352, 2816, 2816};
  for (int32_t profile = 0; profile < 5; ++profile) {
    EXPECT_EQ(latency_profile_push_frames(profile), push[profile]) << profile;
    EXPECT_EQ(latency_profile_file_prebuffer_frames(profile), prebuffer[profile]) << profile;
  }
  // A number outside the profiles falls back to 352 push frames.
  EXPECT_EQ(latency_profile_push_frames(-1), 352u);
}

TEST(StopRequest, FirstRequestOfTheSessionIsRecordedOnce) {
  {
    // Emptied so that the count of two lines below covers this test's requests alone. The lock
    // ends with its block, before request_stop writes to the log.
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    clear_compacted_log(g_state.compacted_log);
  }
  // Lowered so that the first log line reports previous_stop=false.
  g_state.stop = false;
  uint64_t sequence_before = 0;
  {
    // A new session: whatever an earlier stop recorded is not this one's.
    std::lock_guard<std::mutex> lock(g_stop_source_record.mutex);
    g_stop_source_record.stop_requested = false;
    // The sequence is not reset with the flag, so the test remembers it and expects one more,
    // whatever earlier stops added.
    sequence_before = g_stop_source_record.stop_sequence;
  }
  {
    duv_test::ScopedEnv verbose("ZEVADEZ_GUI_VERBOSE_LOG", "1");
    request_stop(StopSource::UserButton, "gtk_stop_release_button");
    // The second request comes while the first is still recorded. It must leave source, detail and
    // sequence alone, and its null detail is logged as "none".
    request_stop(StopSource::PlaybackWorkerFault, nullptr);
  }
  EXPECT_TRUE(g_state.stop.load());
  // A request raises the latch in the playback control as well as the stop flag.
  EXPECT_EQ(g_state.playback_control.stop_latch.load(), 1);
  {
    std::lock_guard<std::mutex> lock(g_stop_source_record.mutex);
    EXPECT_TRUE(g_stop_source_record.stop_requested);
    EXPECT_EQ(g_stop_source_record.stop_sequence, sequence_before + 1);
    EXPECT_EQ(g_stop_source_record.stop_session_id, 0u);
    EXPECT_EQ(g_stop_source_record.stop_source, "UserButton");
    EXPECT_EQ(g_stop_source_record.stop_detail, "gtk_stop_release_button");
    EXPECT_TRUE(g_stop_source_record.stop_thread.starts_with("pid="));
  }
  // Held to the end of the test, because lines refers into the shared log rather than to a copy.
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  const auto& lines = g_state.compacted_log.lines;
  ASSERT_EQ(lines.size(), 2u);
  // The pattern is anchored at the start only, so fields may follow the thread id. Process and
  // thread ids differ from run to run and are matched as digits.
  EXPECT_TRUE(std::regex_search(lines[0], std::regex("^zeVAdez STOP_SOURCE: source=UserButton recorded_source=UserButton "
                                                     "first=true previous_stop=false sequence=" +
                                                     std::to_string(sequence_before + 1) +
                                                     " session_id=0 busy=false detail=gtk_stop_release_button "
                                                     "pid=\\d+ tid=\\d+ ")))
      << lines[0];
  // The repeat is still logged, with its own source beside the recorded one, and carries the first
  // request's sequence because it did not advance the count.
  EXPECT_TRUE(std::regex_search(lines[1], std::regex("^zeVAdez STOP_SOURCE: source=PlaybackWorkerFault "
                                                     "recorded_source=UserButton first=false previous_stop=true "
                                                     "sequence=" +
                                                     std::to_string(sequence_before + 1) +
                                                     " session_id=0 busy=false detail=none pid=")))
      << lines[1];
}

TEST(StopRequest, SourceNames) {
  const char* names[] = {"None",          "UserButton",       "GtkMainExit",          "PlaybackRestart", "PlaybackWorkerFault",
                         "StrictPathAbort", "SetupRecordAbort", "AudioWorkerException", "Internal"};
  // The position in names is the enumerator's code, so a source added in the middle shifts the
  // names after it. Codes just outside the range, 9 and -1, must give "Unknown".
  for (int32_t code = 0; code < 9; ++code) EXPECT_STREQ(stop_source_name(static_cast<StopSource>(code)), names[code]);
  EXPECT_STREQ(stop_source_name(static_cast<StopSource>(9)), "Unknown");
  EXPECT_STREQ(stop_source_name(static_cast<StopSource>(-1)), "Unknown");
}

}  // namespace
