// The main window as GTK really builds it: title, size, defaults of every
// control, the hidden lab controls with and without their switch, and the
// start-up lines ending with "Ready.".
#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <mutex>

#include "playback/app_state.h"
#include "support/pulse_test_daemon.h"
#include "ui/console_view.h"
#include "ui/volume_scale.h"
#include "ui_fixture.h"

namespace {

using duv_ui_test::combo_text;

int combo_rows(GtkWidget* combo) {
  return gtk_tree_model_iter_n_children(gtk_combo_box_get_model(GTK_COMBO_BOX(combo)), nullptr);
}

// The bold labels of the flow box that holds this control, in order.
std::vector<std::string> row_labels(GtkWidget* control) {
  GtkWidget* flow = gtk_widget_get_parent(gtk_widget_get_parent(gtk_widget_get_parent(control)));
  std::vector<std::string> labels;
  GList* children = gtk_container_get_children(GTK_CONTAINER(flow));
  for (GList* child = children; child != nullptr; child = child->next) {
    GtkWidget* labelled = gtk_bin_get_child(GTK_BIN(child->data));
    GList* parts = gtk_container_get_children(GTK_CONTAINER(labelled));
    labels.emplace_back(gtk_label_get_text(GTK_LABEL(parts->data)));
    g_list_free(parts);
  }
  g_list_free(children);
  return labels;
}

using MainWindow = duv_ui_test::MainWindowTest;

TEST_F(MainWindow, OpensTitledAtItsSizeWithTheDefaults) {
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(g_gui.window)),
               "duVUrav RC3A - Counter Forensics and File FSM Cleanup");
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(g_gui.window), &width, &height);
  EXPECT_EQ(width, 1320);
  EXPECT_EQ(height, 850);

  EXPECT_EQ(read_entry_text(g_gui.ip_entry), "");
  EXPECT_STREQ(gtk_entry_get_placeholder_text(GTK_ENTRY(g_gui.ip_entry)), "Receiver IP/host, IPv4 or scoped IPv6");
  EXPECT_EQ(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(g_gui.scan_seconds_spin)), 5);
  EXPECT_EQ(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(g_gui.airplay_timeout_spin)), 8);
  EXPECT_DOUBLE_EQ(gtk_range_get_value(GTK_RANGE(g_gui.volume_scale)), -20.0);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(g_gui.volume_value_label)),
               "-20.0 dBFS  gain=0.100000  steps=1100  snap=-20.0 dBFS");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(g_gui.audio_path_label)), "No audio file selected");

  struct ComboCase {
    GtkWidget* combo;
    const char* shown;
  };
  const ComboCase combos[] = {
      {g_gui.source_combo, "Audio File"},
      {g_gui.buffer_policy_combo, "Monitoring_60ms"},
      {g_gui.audio_mode_combo, "Type96 realtime SETUP contract (product default)"},
      {g_gui.rtp_pt_combo, "Auto (PT96 product / PT106 when lab mode is enabled)"},
      {g_gui.tone_channel_combo, "Stereo"},
      {g_gui.endpoint_combo, "Default Windows Output"},
      {g_gui.alac_backend_combo, "Native Apple ONLY"},
  };
  for (const ComboCase& c : combos) EXPECT_EQ(combo_text(c.combo), c.shown);
  for (GtkWidget* check : {g_gui.prefer_ipv6_check, g_gui.diag_log_check, g_gui.loop_check, g_gui.pt106_lab_check,
                           g_gui.hidden_t103_check}) {
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check)));
  }
  EXPECT_TRUE(duv_ui_test::pump_until([] { return gtk_widget_get_visible(g_gui.separator); }));
  EXPECT_TRUE(gtk_widget_get_mapped(g_gui.level_meter));
  EXPECT_TRUE(gtk_widget_get_mapped(g_gui.log_view));
}

TEST_F(MainWindow, LabControlsAppearOnlyWithTheirSwitch) {
  struct Case {
    const char* value;
    bool shown;
  };
  const Case cases[] = {{nullptr, false}, {"0", false}, {"1", true}, {"trace", true}};
  for (const Case& c : cases) {
    duv_test::ScopedEnv lab("DUVURAV_SHOW_T103_LAB", c.value);
    duv_ui_test::build_fresh_main_window();
    EXPECT_EQ(combo_rows(g_gui.audio_mode_combo), c.shown ? 2 : 1) << (c.value ? c.value : "unset");
    const std::vector<std::string> labels = row_labels(g_gui.source_combo);
    EXPECT_EQ(labels.back(), c.shown ? "hidden Type103 lab" : "PT106 lab");
    EXPECT_EQ(gtk_widget_get_parent(g_gui.hidden_t103_check) != nullptr, c.shown);
    EXPECT_EQ(gtk_widget_get_mapped(g_gui.hidden_t103_check), c.shown);
  }
}

// A developer's own sound server, running before any window test starts and
// named by the environment, is not the one the window tests list.
class MainWindowBesideAnotherSoundServer : public duv_ui_test::MainWindowTest {
 protected:
  static void SetUpTestSuite() {
    environments_server_ = new duv_test::PulseTestDaemon({{"developers_own", "s16le", 44100, 2, "Developer speakers"}});
  }
  static void TearDownTestSuite() {
    delete environments_server_;
    environments_server_ = nullptr;
  }
  static inline duv_test::PulseTestDaemon* environments_server_ = nullptr;
};

TEST_F(MainWindowBesideAnotherSoundServer, ListsOnlyItsOwnServersOutputs) {
  ASSERT_TRUE(environments_server_->ready());
  EXPECT_EQ(duv_ui_test::combo_row_texts(g_gui.endpoint_combo),
            (std::vector<std::string>{"Default Windows Output"}));
}

TEST_F(MainWindow, StartUpLinesEndWithReady) {
  duv_test::ScopedEnv verbose("ZEVADEZ_GUI_VERBOSE_LOG", "1");
  // The output list is read between the first lines and the timers; no sound server here.
  duv_test::ScopedEnv no_server("PULSE_SERVER", "unix:/nonexistent/duv-no-daemon/native");
  duv_ui_test::clear_console_store();
  duv_ui_test::build_fresh_main_window();
  const std::string text = duv_ui_test::console_store_text();
  const char* in_order[] = {"VOLUME_SLIDER_DBFS_POLICY", "WIN015_SECOND_RECEIVER_VOLUME_CONTROL_REMOVED",
                            "ALAC_LANE_GUI_SELECTED", "VERSION_PROOF", "gui_title=\"duVUrav RC3A",
                            "DISK_LOGS_READY", "Refresh WASAPI Endpoints: count=", "STEREO_LEVEL_METER_READY",
                            "PRODUCT_DEFAULTS_READY", "HIDDEN_LAB_ALIGNMENT: type96=product_default", "Ready."};
  size_t at = 0;
  for (const char* piece : in_order) {
    const size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found;
  }
  // The log views follow the store within one tick of the 250 ms timer.
  EXPECT_TRUE(duv_ui_test::pump_until([] { return visible_console_text(g_gui.log_buffer).find("Ready.") !=
                                                  std::string::npos; }));
}

}  // namespace

// Closing the window ends what reads its widgets: the main loop may dispatch
// the window's refresh in the very iteration that destroyed it (a loaded host
// lets the refresh fall due meanwhile), and the refresh then must find no
// widget at all rather than the freed ones. GTK's complaints about a widget
// that is gone show as criticals or warnings of its log domains.
TEST_F(MainWindow, ClosingTheWindowLeavesNothingThatReadsItsWidgets) {
  std::vector<std::string> complaints;
  const auto keep = [](const gchar* domain, GLogLevelFlags, const gchar* message, gpointer into) {
    static_cast<std::vector<std::string>*>(into)->push_back(std::string(domain) + ": " + message);
  };
  const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING);
  const guint gtk_handler = g_log_set_handler("Gtk", levels, keep, &complaints);
  const guint gobject_handler = g_log_set_handler("GLib-GObject", levels, keep, &complaints);
  g_signal_handlers_disconnect_by_func(g_gui.window, reinterpret_cast<gpointer>(gtk_main_quit), nullptr);
  gtk_widget_destroy(g_gui.window);
  // Any refresh still running comes due within a second; this marker after it.
  bool second_passed = false;
  const auto mark = [](gpointer flag) {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  };
  g_timeout_add_seconds(1, mark, &second_passed);
  EXPECT_TRUE(duv_ui_test::pump_until([&] { return second_passed; }));
  g_log_remove_handler("Gtk", gtk_handler);
  g_log_remove_handler("GLib-GObject", gobject_handler);
  EXPECT_TRUE(complaints.empty()) << complaints.front();
  g_gui = GuiWidgets{};  // the next test's window is built afresh, whatever this one found
}
