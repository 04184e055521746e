#pragma once
// Shared by the window tests: a real GTK on an X server of the test process's
// own (never the display the environment names, which may be a person's
// screen or one another test process draws on) and a freshly built main
// window per test.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "playback/app_state.h"

#include "support/own_x_server.h"
#include "support/pulse_test_daemon.h"
#include "support/test_support.h"
#include "support/text_lines.h"
#include "ui/gui_main.h"
#include "ui/gui_widgets.h"
#include "ui/main_window.h"

namespace duv_ui_test {

// GTK started on this process's own X server; false with the reason in `why`
// (when given) when the server or GTK did not start.
inline bool gtk_ready(std::string* why = nullptr) {
  if (duv_test::process_x_display(why).empty()) return false;
  static const bool ready = [] {
    // GTK's real file chooser records what it opened in the user's recent-files
    // list; keep the tests' files out of the real one (read once, before GTK starts).
    const std::filesystem::path data_home = std::filesystem::current_path() / "test_xdg_data";
    std::filesystem::create_directories(data_home);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    int argc = 0;
    char** argv = nullptr;
    return init_gtk_keeping_numeric_locale(&argc, &argv);
  }();
  if (!ready && why != nullptr) *why = "GTK did not start on " + duv_test::process_x_display();
  return ready;
}

// A loopback TCP port on which nothing listens: bound on port 0, then closed.
inline int closed_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Runs the main loop's pending work until the condition holds or the deadline passes.
inline bool pump_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  return duv_test::wait_until(
      [&] {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        return condition();
      },
      deadline);
}

inline void pump_pending() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

using duv_test::count_of;

inline void clear_console_store() {
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  clear_compacted_log(g_state.compacted_log);
}

inline std::string console_store_text() {
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  return join_log_lines(g_state.compacted_log);
}

// The first button below root whose label is exactly `label`; null when none.
inline GtkWidget* find_button(GtkWidget* root, const std::string& label) {
  if (GTK_IS_BUTTON(root)) {
    const char* text = gtk_button_get_label(GTK_BUTTON(root));
    if (text != nullptr && label == text) return root;
  }
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = find_button(GTK_WIDGET(child->data), label);
  }
  g_list_free(children);
  return found;
}

inline void click_button(const std::string& label) {
  GtkWidget* button = find_button(g_gui.window, label);
  ASSERT_NE(button, nullptr) << label;
  gtk_button_clicked(GTK_BUTTON(button));
}

// The combo's shown text and its rows' texts.
inline std::string combo_text(GtkWidget* combo) {
  gchar* text = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
  std::string result = text != nullptr ? text : "";
  g_free(text);
  return result;
}

inline std::vector<std::string> combo_row_texts(GtkWidget* combo) {
  std::vector<std::string> rows;
  GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
  GtkTreeIter iter;
  for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok; ok = gtk_tree_model_iter_next(model, &iter)) {
    gchar* text = nullptr;
    gtk_tree_model_get(model, &iter, 0, &text, -1);
    rows.emplace_back(text != nullptr ? text : "");
    g_free(text);
  }
  return rows;
}

// The top-level window with this title, or null.
inline GtkWidget* find_toplevel(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    const char* text = gtk_window_get_title(GTK_WINDOW(w->data));
    if (text != nullptr && title == text) found = GTK_WIDGET(w->data);
  }
  g_list_free(windows);
  return found;
}

// Throws the last test's window away and builds the main window anew into g_gui.
inline void build_fresh_main_window() {
  if (g_gui.window != nullptr) {
    // The window's "destroy" ends a main loop; none runs here, so unhook it first.
    g_signal_handlers_disconnect_by_func(g_gui.window, reinterpret_cast<gpointer>(gtk_main_quit), nullptr);
    gtk_widget_destroy(g_gui.window);
  }
  g_gui = GuiWidgets{};
  build_main_window();
  pump_until([] { return gtk_widget_get_mapped(g_gui.window); });
}

// The window lists the sound server's outputs as it is built: each test has a
// private server of its own without outputs (a test may start another with
// outputs for its scope), never the one the environment points at.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(gtk_ready(&why)) << why;
    ASSERT_TRUE(sound_server_.ready());
    build_fresh_main_window();
  }
  duv_test::PulseTestDaemon sound_server_{std::vector<duv_test::NullSinkSpec>{}};
  duv_test::ScopedTempCwd cwd_;
};

// A fresh window with an empty console store that admits every line, so
// tests can read what the handlers wrote.
class LoggedWindowTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    if (HasFatalFailure()) return;
    clear_console_store();
  }
  static std::string logged() { return console_store_text(); }
  duv_test::ScopedEnv verbose_{"ZEVADEZ_GUI_VERBOSE_LOG", "1"};
};

}  // namespace duv_ui_test
