#pragma once
// Shared by the window tests: a real GTK on the test's display (xvfb-run gives
// one) and a freshly built main window per test.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

#include "core/app_state.h"

#include "support/test_support.h"
#include "ui/gui_main.h"
#include "ui/gui_widgets.h"
#include "ui/main_window.h"

namespace duv_ui_test {

inline bool gtk_ready() {
  static const bool ready = [] {
    if (std::getenv("DISPLAY") == nullptr) return false;
    int argc = 0;
    char** argv = nullptr;
    return init_gtk_keeping_numeric_locale(&argc, &argv);
  }();
  return ready;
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

inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

inline void clear_console_store() {
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  clear_compacted_log(g_state.compacted_log);
}

inline std::string console_store_text() {
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  return join_log_lines(g_state.compacted_log);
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

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_ready()) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
    build_fresh_main_window();
  }
  duv_test::ScopedTempCwd cwd_;
};

}  // namespace duv_ui_test
