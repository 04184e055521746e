// The settings handlers driven through the real window's widgets: the volume
// snaps onto its grid with one effective change, the source picks its buffer
// profile, a profile change during a session waits for the next one, each
// check button stores its value, and the diagnostic log file appears at once.
#include "ui/settings_controls.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/log.h"
#include "playback/app_state.h"
#include "ui_fixture.h"

namespace {

using duv_ui_test::count_of;

// Sets widgets in code and lets GTK's change signals run the real handlers before the setter
// returns, so each test can read the outcome on its next line. Outcomes are read from the widgets,
// from the atomics and latency_profile in g_state, and from the console store through logged().
// GTK signals a change only when a value really changes, so the tests first bring a widget to a
// different value where that matters. logged() takes settings_mutex, so it must not be called
// while a test holds that lock.
class SettingsControls : public duv_ui_test::LoggedWindowTest {
 protected:
  // g_state is shared by the whole process; a flag left true would make later tests' profile
  // changes look as if a session were running.
  void TearDown() override { g_state.playback_active = false; }
};

TEST_F(SettingsControls, VolumeOffTheGridSnapsWithOneEffectiveChange) {
  gtk_range_set_value(GTK_RANGE(g_gui.volume_scale), -20.04);
  EXPECT_DOUBLE_EQ(gtk_range_get_value(GTK_RANGE(g_gui.volume_scale)), -20.0);
  gtk_range_set_value(GTK_RANGE(g_gui.volume_scale), -35.26);
  // -35.26 is nearer to -35.3 than to -35.2. The check allows a tiny error because -35.3 has no
  // exact binary form, unlike -20.0 above.
  EXPECT_NEAR(gtk_range_get_value(GTK_RANGE(g_gui.volume_scale)), -35.3, 1e-9);
  // Snapping writes the slider again from within its own change handler, which could log each move
  // twice; two moves must leave exactly two lines.
  const std::string lines = logged();
  // One effective change per move, not a second one for the snap.
  EXPECT_EQ(count_of(lines, "LIVE_SOFTWARE_VOLUME_SET"), 2u) << lines;
  EXPECT_EQ(count_of(lines, "LIVE_SOFTWARE_VOLUME_SET dbfs=-20.0 gain=0.100000"), 1u) << lines;
  // The gain is 10^(-35.3/20) = 0.017179, and 1100 steps are the 110 dB range divided by 0.1 dB.
  EXPECT_NE(lines.find("LIVE_SOFTWARE_VOLUME_SET dbfs=-35.3 gain=0.017179 range_dbfs=[-110.000000,0.000000] "
                       "step_db=0.100000 step_count=1100 active_handle=false"),
            std::string::npos)
      << lines;
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(g_gui.volume_value_label)),
               "-35.3 dBFS  gain=0.017179  steps=1100  snap=-20.0 dBFS");
}

TEST_F(SettingsControls, ZeroGainUsesTheFloor) {
  // A gain of 0 has no finite dB value, so it is held at -110 dBFS, where 10^(-5.5) prints as
  // 0.000003. The null second argument shows up as reason=unknown.
  apply_software_volume(0.0f, nullptr);
  EXPECT_NE(logged().find("dbfs=-110.0 gain=0.000003"), std::string::npos) << logged();
  EXPECT_NE(logged().find("reason=unknown"), std::string::npos);
}

TEST_F(SettingsControls, SourceChoosesItsProductBufferProfile) {
  struct Case {
    int source_row;
    int shown_profile_row;
    int wanted_profile_row;
    const char* source_name;
  };
  // The shown profile is the opposite of the wanted one in each row, so a handler that left the
  // combo alone would fail.
  const Case cases[] = {{1, 1, 0, "WASAPI Loopback"}, {2, 1, 0, "Test Tone"}, {0, 0, 1, "Audio File"}};
  for (const Case& c : cases) {
    // Starts from another source, since choosing the row already active sends no signal. The
    // profile is set after this, because this change may itself pick a profile.
    gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.source_combo), c.source_row == 0 ? 1 : 0);
    gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.buffer_policy_combo), c.shown_profile_row);
    // Drops the lines written by the two preparing changes, so those read below come from the
    // change under test.
    duv_ui_test::clear_console_store();
    gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.source_combo), c.source_row);
    EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(g_gui.buffer_policy_combo)), c.wanted_profile_row);
    const std::string lines = logged();
    const size_t profile_at = lines.find("LIVE_BUFFER_PROFILE_SET");
    const size_t source_at = lines.find(std::string("SOURCE_DEFAULT_PROFILE_SELECTED: source=\"") + c.source_name);
    ASSERT_NE(profile_at, std::string::npos) << lines;
    ASSERT_NE(source_at, std::string::npos) << lines;
    // The profile is applied first, then the source line reports the choice.
    EXPECT_LT(profile_at, source_at);
    EXPECT_NE(lines.find("reason=gtk_changed policy=applied_to_idle_playback_control"), std::string::npos);
    // Taken only after logged() has returned, as the mutex is not recursive; it is released at the
    // end of each round, before the next round drives the handlers.
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    EXPECT_EQ(g_state.latency_profile,
              c.wanted_profile_row == 1 ? LatencyProfileId::MusicStreaming2000ms : LatencyProfileId::Monitoring60ms);
  }
}

TEST_F(SettingsControls, ProfileChangeDuringASessionWaitsForTheNext) {
  // Only the flag is raised and no playback is started; the flag alone decides between applying
  // the profile now and leaving it pending.
  g_state.playback_active = true;
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.buffer_policy_combo), 1);
  const std::string lines = logged();
  EXPECT_NE(lines.find("label=MusicStreaming_2000ms"), std::string::npos) << lines;
  EXPECT_NE(lines.find("active_session=true reason=gtk_changed "
                       "policy=WIP016H10_policy_lifecycle_pending_next_session_no_midstream_mutation"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("WIP016H10_POLICY_LIFECYCLE: session_id="), std::string::npos);
  EXPECT_NE(lines.find("ui_requested_change=\"MusicStreaming_2000ms\""), std::string::npos);
}

TEST_F(SettingsControls, CheckButtonsStoreForTheNextSession) {
  struct Case {
    GtkWidget* check;
    std::atomic<bool>* setting;
    const char* line;
  };
  // The widget pointers are those of the window SetUp has just built, so this table cannot be
  // static across tests.
  const Case cases[] = {
      {g_gui.pt106_lab_check, &g_state.pt106_lab_mode, "LAB_MODE_TOGGLE: enabled="},
      {g_gui.hidden_t103_check, &g_state.hidden_type103_probe, "HIDDEN_TYPE103_CONTRACT_PROBE_TOGGLE: enabled="},
      {g_gui.loop_check, &g_state.loop_audio_file, "LOOP_AUDIO_FILE_GUI_SELECTED: loop_audio_file="},
      {g_gui.prefer_ipv6_check, &g_state.prefer_ipv6, "IP_FAMILY_GUI_SELECTED: prefer_ipv6_endpoint="},
  };
  for (const Case& c : cases) {
    // On comes first to move a button that starts off; off then moves it back. Setting the state
    // it already has would log nothing.
    for (const bool on : {true, false}) {
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c.check), on ? TRUE : FALSE);
      EXPECT_EQ(c.setting->load(), on) << c.line;
      // The store keeps growing through the loop, but each prefix and value pair occurs for one
      // step only, so an older line cannot satisfy a later check.
      EXPECT_NE(logged().find(std::string(c.line) + (on ? "true" : "false")), std::string::npos) << c.line;
    }
  }
  EXPECT_NE(logged().find("applies_to_next_playback_session=true"), std::string::npos);
}

TEST_F(SettingsControls, DiagnosticLogFileAppearsAtOnceAndClosesWithAMarker) {
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_gui.diag_log_check), TRUE);
  // Read without running the main loop or waiting, so the handler must have put the line in the
  // file before it returned.
  const std::string opened = duv_test::read_file_text(kRuntimeDiagLogName);
  EXPECT_NE(opened.find("VUZUVAV_FILE_PROBE: enabled=true"), std::string::npos) << opened;
  EXPECT_NE(logged().find("VUZUVAV_RUNTIME_TOGGLE: enabled=true sink=vuZUVav.log absolute_path=" +
                          (cwd_.path() / kRuntimeDiagLogName).string()),
            std::string::npos)
      << logged();
  // The marker has to be written while the file still takes lines. Switching off also keeps the
  // global flag from leaking into later tests.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g_gui.diag_log_check), FALSE);
  EXPECT_FALSE(g_runtime_diag_log_enabled.load());
  const std::string closed = duv_test::read_file_text(kRuntimeDiagLogName);
  EXPECT_NE(closed.find("VUZUVAV_RUNTIME_TOGGLE: enabled=false"), std::string::npos) << closed;
}

}  // namespace
