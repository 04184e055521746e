// Play and the tone toggle pressed in the real window: the session's settings
// are captured in their order with their lines, the source fixes the buffer
// profile, a Play during a session only changes the live values, a free Play
// starts one worker with a fresh session id, and the toggle runs Play and Stop.
#include "ui/play_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "support/receiver_emulator_process.h"
#include "pipeline/level_meter.h"
#include "playback/app_state.h"
#include "playback/stop_request.h"
#include "support/pulse_test_daemon.h"
#include "ui/process_threads.h"
#include "ui_fixture.h"

namespace {

using duv_ui_test::count_of;

// Most tests here set playback_active by hand before pressing Play: the handler then still
// captures and logs the settings but takes its busy branch, so what is checked is the capture
// alone, with no worker behind it. Tests that want a real session leave the flag clear, and
// TearDown has to cope with both cases.
class PlaySession : public duv_ui_test::LoggedWindowTest {
 protected:
  // A started worker is stopped and joined; tests that only pretend a session runs clear the flag.
  void TearDown() override {
    std::thread worker;
    {
      // The lock covers only the move, not the join, so nothing that needs this mutex has to wait
      // for the worker to finish. The move also leaves the global handle empty, which the checks
      // for "no worker" in later tests depend on.
      std::lock_guard<std::mutex> lock(g_playback_thread_mutex);
      worker = std::move(g_playback_thread);
    }
    if (worker.joinable()) {
      // The stop has to be raised before the join; a session that is still playing would otherwise
      // keep join() waiting.
      request_stop(StopSource::UserButton, "test_teardown");
      worker.join();
    }
    // Both flags are cleared only after the join. Clearing stop earlier could hide the request
    // from a worker that had not looked at it yet.
    g_state.playback_active = false;
    g_state.stop = false;
  }
};

// Each case shows one profile row, presses Play and expects the row the source demands. File with
// row 0 shown ends on row 1 and loopback with row 1 shown ends on row 0, both logged as forced.
// The tone keeps the row 0 it was given, so its line says forced_by_source_contract=false.
TEST_F(PlaySession, SourceFixesTheSessionProfileWhateverTheComboShows) {
  struct Case {
    const char* name;
    int source_row;
    int shown_profile_row;
    int session_profile_row;
    const char* capture_line;
    const char* resolved_line;
    uint32_t push_frames;
    uint32_t prebuffer_frames;
  };
  // The frame counts are whole multiples of 352: 1760 is 5 and 88352 is 251 of them, 2816 is 8. At
  // 44.1 kHz the prebuffers come to about 2003 ms and 64 ms, near the figures in the profile
  // names.
  const Case cases[] = {
      {"file with the short buffer shown", 0, 0, 1,
       "RC2A5_SOURCE_CAPTURE_ORDER: combo_source_index=0 combo_source=\"Audio File\"",
       "source_resolved_profile=\"MusicStreaming_2000ms\" forced_by_source_contract=true", 1760, 88352},
      {"loopback with the long buffer shown", 1, 1, 0,
       "RC2A5_SOURCE_CAPTURE_ORDER: combo_source_index=1 combo_source=\"WASAPI Loopback\"",
       "source_resolved_profile=\"Monitoring_60ms\" forced_by_source_contract=true", 352, 2816},
      {"tone with the short buffer shown", 2, 0, 0,
       "RC2A5_SOURCE_CAPTURE_ORDER: combo_source_index=2 combo_source=\"Test Tone\"",
       "source_resolved_profile=\"Monitoring_60ms\" forced_by_source_contract=false", 352, 2816},
  };
  g_state.playback_active = true;  // a session runs: Play must not start a second one
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.source_combo), c.source_row);
    // Set after the source, so the case's own profile row is the last one chosen before Play is
    // pressed.
    gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.buffer_policy_combo), c.shown_profile_row);
    duv_ui_test::clear_console_store();
    // Read before the click and compared after it: a Play that is turned away as busy must not use
    // up a session id.
    const uint64_t next_id = g_session_counter.load();
    duv_ui_test::click_button("Play Audio to Sonto/HomePod");
    const std::string lines = logged();
    EXPECT_NE(lines.find(c.capture_line), std::string::npos) << lines;
    EXPECT_NE(lines.find(c.resolved_line), std::string::npos) << lines;
    EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(g_gui.buffer_policy_combo)), c.session_profile_row);
    // The live values change at once, also while a session runs; nothing else starts.
    EXPECT_EQ(live_push_frames(g_state.playback_control), c.push_frames);
    EXPECT_EQ(live_prebuffer_frames(g_state.playback_control), c.prebuffer_frames);
    // The store was cleared for this case, so exactly one line means one click ran Play once.
    EXPECT_EQ(count_of(lines, "Playback already busy."), 1u) << lines;
    EXPECT_EQ(lines.find("PLAYBACK_THREAD_CREATE"), std::string::npos) << lines;
    EXPECT_EQ(g_session_counter.load(), next_id);
    // Held only to the end of this iteration, so it is released before the next case clicks Play.
    std::lock_guard<std::mutex> lock(g_playback_thread_mutex);
    EXPECT_FALSE(g_playback_thread.joinable());
  }
  // The state still holds what the last case captured, which is why the tone and the short profile
  // are expected here.
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  EXPECT_EQ(g_state.source_kind, SourceKind::TestTone);
  EXPECT_EQ(g_state.latency_profile, LatencyProfileId::Monitoring60ms);
}

// The source is left untouched, and the expected line shows the file contract at work:
// Monitoring_60ms is requested, MusicStreaming_2000ms takes effect. Payload row 0 means auto,
// stored as mode 0, and resolves to 106 because the lab check is on.
TEST_F(PlaySession, PayloadTypeAndLabCapturesReachTheirLines) {
  g_state.playback_active = true;
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.rtp_pt_combo), 0);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_gui.pt106_lab_check), TRUE);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_gui.loop_check), TRUE);
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.alac_backend_combo), 3);
  duv_ui_test::clear_console_store();
  duv_ui_test::click_button("Play Audio to Sonto/HomePod");
  const std::string lines = logged();
  EXPECT_NE(lines.find("duVUrav_T106_RTP_PAYLOAD_GUI_CAPTURED: requested_rtp_payload=auto "
                       "effective_rtp_payload_type=106 effective_label=pt106_lab_candidate pt106_lab_mode=true "
                       "setup_stream_type=96 namespace_guard=setup_stream_type_not_changed"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("zeVAdez IP_FAMILY_GUI_PLAY_CAPTURED: prefer_ipv6_endpoint=false gui_checkbox=true "
                       "ipv4_fallback_allowed=true"),
            std::string::npos);
  EXPECT_NE(lines.find("zeVAdez PLAY_UI_PROFILE_CAPTURED: requested_label=Monitoring_60ms "
                       "source_resolved_label=MusicStreaming_2000ms effective_label=MusicStreaming_2000ms "
                       "airplay_stream_type=96 airplay_mode=type96_realtime_audio push_frames=1760 "
                       "file_prebuffer_frames=88352 wasapi_prebuffer_frames=88352 setup_latency_min=22050 "
                       "setup_latency_min_serialized=22050 setup_latency_contract=matches_bplist "
                       "setup_latency_max=132300 wasapi_capture_buffer_ms=250 wasapi_idle_sleep_ms=5 "
                       "receiver_latency_guard=serialized_latencyMin_22050_product_floor "
                       "alac_backend_mode=qoown_ag0_gated_HYBRID_send_native_fallback request_ag0_lab_send=true "
                       "force_own_alac352=true prefer_ipv6_endpoint=false loop_audio_file=true "
                       "allow_experiment30_audio_file_lab=false hidden_t103_contract_probe=false pt106_lab_mode=true "
                       "requested_rtp_payload=auto effective_rtp_payload_type=106 "
                       "effective_rtp_payload_label=pt106_lab_candidate"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("ALAC_LANE_GUI_SELECTED"), std::string::npos);
  EXPECT_EQ(g_state.rtp_payload_type_mode.load(), 0);
  EXPECT_TRUE(g_state.pt106_lab_mode.load());
  EXPECT_TRUE(g_state.loop_audio_file.load());
  EXPECT_EQ(g_state.alac_lane_mode.load(), AlacLaneMode::QoownAg0GatedHybrid);

  // Only the payload row changes; the lab check stays on from above. An explicit 96 therefore has
  // to win over the lab candidate that auto picked.
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.rtp_pt_combo), 1);
  duv_ui_test::clear_console_store();
  duv_ui_test::click_button("Play Audio to Sonto/HomePod");
  EXPECT_NE(logged().find("requested_rtp_payload=pt96_proven effective_rtp_payload_type=96 effective_label=pt96_proven"),
            std::string::npos)
      << logged();
  EXPECT_EQ(g_state.rtp_payload_type_mode.load(), 96);
}

// The buffered type is chosen only in the hidden row, and kept only while its switch is still on.
TEST_F(PlaySession, HiddenBufferedTypeNeedsItsSwitchAtPlay) {
  g_state.playback_active = true;
  {
    // The variable is set only inside this block, and the window is rebuilt while it is set. After
    // the block the same window still has row 1 chosen but the switch is gone, so the second Play
    // must fall back from 103 to 96.
    duv_test::ScopedEnv lab("DUVURAV_SHOW_T103_LAB", "1");
    duv_ui_test::build_fresh_main_window();
    gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.audio_mode_combo), 1);
    duv_ui_test::clear_console_store();
    duv_ui_test::click_button("Play Audio to Sonto/HomePod");
    EXPECT_NE(logged().find("setup_stream_type=103"), std::string::npos) << logged();
    EXPECT_EQ(g_state.stream_type.load(), 103);
  }
  duv_ui_test::clear_console_store();
  duv_ui_test::click_button("Play Audio to Sonto/HomePod");
  EXPECT_NE(logged().find("setup_stream_type=96"), std::string::npos) << logged();
  EXPECT_EQ(g_state.stream_type.load(), 96);
}

// Every leftover a previous session could leave is planted first: dump files, meter readings and a
// raised stop. One Play must clear them all before its worker starts.
TEST_F(PlaySession, FreePlayStartsOneWorkerWithAFreshSession) {
  const std::filesystem::path dumps[] = {"duVUrav_M13_PCM_ENTERING_ALAC.wav",
                                         "duVUrav_M14_LOCAL_ALAC_DECODE_FIRST100.wav"};
  for (const auto& dump : dumps) std::ofstream(dump) << "old";
  g_level_meter.rms_left = -3.0f;
  g_level_meter.update_count = 7;
  g_state.stop = true;  // a stale stop of the last session
  // Nothing listens on this port, so the worker really starts but reaches no receiver.
  const std::string closed = "127.0.0.1:" + std::to_string(duv_ui_test::closed_loopback_port());
  gtk_entry_set_text(GTK_ENTRY(g_gui.ip_entry), closed.c_str());
  const uint64_t session_id = g_session_counter.load();

  duv_ui_test::click_button("Play Audio to Sonto/HomePod");
  EXPECT_EQ(g_session_counter.load(), session_id + 1);
  const std::string lines = logged();
  // The session takes the counter's value from before the increment: with the counter at 5, the
  // line says 5 and the counter then reads 6. The trailing space keeps 5 from matching 51.
  EXPECT_NE(lines.find("STOP_SOURCE_RESET: session_id=" + std::to_string(session_id) + " "), std::string::npos)
      << lines;
  for (const char* line : {"duVUrav WIP10_LOCAL_WAV_DUMPS_RESET: files=duVUrav_M13_PCM_ENTERING_ALAC.wav,"
                           "duVUrav_M14_LOCAL_ALAC_DECODE_FIRST100.wav per_session=true",
                           "zeVAdez PLAYBACK_CONTROL_RESET: stale stop ignored via g_state.stop=false",
                           "zeVAdez PLAYBACK_THREAD_CREATE: spawning background worker from GTK callback"}) {
    EXPECT_EQ(count_of(lines, line), 1u) << line << "\n" << lines;
  }
  // The order matters: a worker created before the reset could see the stale stop and end at once.
  EXPECT_LT(lines.find("PLAYBACK_CONTROL_RESET"), lines.find("PLAYBACK_THREAD_CREATE"));
  for (const auto& dump : dumps) EXPECT_FALSE(std::filesystem::exists(dump)) << dump;
  EXPECT_FLOAT_EQ(g_level_meter.rms_left.load(), -110.0f);
  EXPECT_EQ(g_level_meter.update_count.load(), 0u);
  EXPECT_FALSE(g_state.stop.load());
  std::lock_guard<std::mutex> lock(g_playback_thread_mutex);
  // A thread stays joinable after its function returns, so this holds even if the session has
  // already failed.
  EXPECT_TRUE(g_playback_thread.joinable());
}

// The refreshed list selects the server's default output by its own row, and
// Play hands that output's index to the capture of a real session.
TEST_F(PlaySession, PlayCapturesTheDefaultOutputsIndexForLoopback) {
  duv_test::PulseTestDaemon daemon({{"first", "s16le", 44100, 2, "A"}, {"second", "s16le", 44100, 2, "B"}});
  ASSERT_TRUE(daemon.ready());
  ASSERT_EQ(daemon.pactl({"set-default-sink", "second"}).exit_code, 0);
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  duv_ui_test::click_button("Refresh WASAPI Endpoints");
  // Row 0 is not an output: "first" sits at row 1 and "second" at row 2. The capture counts
  // outputs from zero, so row 2 must arrive as endpoint_ordinal=1 below.
  ASSERT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(g_gui.endpoint_combo)), 2);
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.source_combo), 1);
  gtk_entry_set_text(GTK_ENTRY(g_gui.ip_entry), ("127.0.0.1:" + std::to_string(emulator.port())).c_str());
  duv_ui_test::click_button("Play Audio to Sonto/HomePod");
  // Waits for any loopback capture to begin, leaving the ordinal to the next check. A wrong output
  // then fails there with the log, not as a 30 second timeout.
  EXPECT_TRUE(duv_test::wait_until([] { return logged().find("PUMP_BEGIN source=wasapi") != std::string::npos; },
                                   std::chrono::seconds(30)))
      << logged();
  EXPECT_NE(logged().find("PUMP_BEGIN source=wasapi endpoint_ordinal=1"), std::string::npos) << logged();
  duv_ui_test::click_button("Stop / Release HomePod");
  EXPECT_TRUE(duv_test::wait_until([] { return !g_state.playback_active.load(); }, std::chrono::seconds(20)));
}

TEST_F(PlaySession, ToneToggleStartsAToneSessionAndStopsIt) {
  g_state.playback_active = true;  // Play's own start is covered above
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.tone_channel_combo), 0);
  GtkWidget* toggle = g_gui.tone_toggle;
  GtkStyleContext* style = gtk_widget_get_style_context(toggle);

  // GTK emits "toggled" inside this call, so the handler has finished and its lines can be read
  // straight away.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), TRUE);
  std::string lines = logged();
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(toggle)), "Stop Test Tone");
  EXPECT_TRUE(gtk_style_context_has_class(style, "qom-test-tone-active"));
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(g_gui.source_combo)), 2);
  EXPECT_NE(lines.find("duVUrav WIP09_TEST_TONE_BUTTON: active=true color=lime frequency_hz=1000 level_dbfs=-6 "
                       "duration_seconds=100 channel_mode=mono action=start_playback_with_test_tone_source"),
            std::string::npos)
      << lines;
  // Then Play runs with the tone as the session's source.
  EXPECT_LT(lines.find("WIP09_TEST_TONE_BUTTON: active=true"), lines.find("combo_source=\"Test Tone\""));
  // The busy line proves that the toggle went through Play itself, not only changed its own look.
  EXPECT_EQ(count_of(lines, "Playback already busy."), 1u);
  {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    // Channel row 0 is stored as mode 1, logged above as mono: the state does not hold the row
    // number.
    EXPECT_EQ(g_state.tone_channel_mode, 1);
    EXPECT_EQ(g_state.source_kind, SourceKind::TestTone);
  }

  duv_ui_test::clear_console_store();
  // Lowered first, so that the raised flag found below can only come from switching the toggle
  // off.
  g_state.stop = false;
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), FALSE);
  lines = logged();
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(toggle)), "Test Tone 1 kHz / 100s");
  EXPECT_FALSE(gtk_style_context_has_class(style, "qom-test-tone-active"));
  EXPECT_NE(lines.find("duVUrav WIP09_TEST_TONE_BUTTON: active=false color=default action=stop_playback"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("Stop / Release HomePod requested."), std::string::npos);
  EXPECT_TRUE(g_state.stop.load());
  // Switching the tone off is recorded under the same source as a press of the Stop button.
  std::lock_guard<std::mutex> lock(g_stop_source_record.mutex);
  EXPECT_EQ(g_stop_source_record.stop_source, "UserButton");
}

}  // namespace
