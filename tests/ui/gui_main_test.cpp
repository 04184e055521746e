// The window stand-in's road: GTK starts with LC_NUMERIC kept at "C", the main
// window carries its title, and closing it raises the GtkMainExit stop, joins
// the scan thread and the playback worker and returns 0.
#include "ui/gui_main.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "playback/app_state.h"
#include "playback/stop_request.h"
#include "support/own_x_server.h"
#include "support/test_support.h"
#include "ui/process_threads.h"

namespace {

struct SeenWindow {
  std::string title;
  std::string numeric_locale;
  std::string decimal_text;
  bool visible = false;
};

// Closes the first shown top-level window, as the user would; keeps polling
// until the window exists.
gboolean close_main_window(gpointer data) {
  auto* seen = static_cast<SeenWindow*>(data);
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* target = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(item->data))) target = GTK_WIDGET(item->data);
  }
  g_list_free(windows);
  if (target == nullptr) return G_SOURCE_CONTINUE;
  const char* title = gtk_window_get_title(GTK_WINDOW(target));
  seen->title = title == nullptr ? "" : title;
  seen->numeric_locale = std::setlocale(LC_NUMERIC, nullptr);
  char decimal[16];
  std::snprintf(decimal, sizeof decimal, "%.1f", 1.5);
  seen->decimal_text = decimal;
  seen->visible = true;
  gtk_widget_destroy(target);
  return G_SOURCE_REMOVE;
}

// A stand-in worker that ends when the stop request arrives (or after a
// deadline, so that a missing stop fails the test instead of hanging it).
std::thread worker_until_stop(std::atomic<bool>& saw_stop) {
  return std::thread([&saw_stop] {
    saw_stop = duv_test::wait_until([] { return g_state.stop.load(); }, std::chrono::seconds(30));
  });
}

// The playback stand-in also takes the playback thread's mutex on its way out,
// as a worker that clears its published state does; the exit join must not
// hold that mutex meanwhile. Waits with a deadline, so a held mutex fails the
// test instead of hanging it.
std::thread playback_until_stop(std::atomic<bool>& saw_stop, std::atomic<bool>& took_mutex) {
  return std::thread([&saw_stop, &took_mutex] {
    saw_stop = duv_test::wait_until([] { return g_state.stop.load(); }, std::chrono::seconds(30));
    took_mutex = duv_test::wait_until(
        [] {
          if (!g_playback_thread_mutex.try_lock()) return false;
          g_playback_thread_mutex.unlock();
          return true;
        },
        std::chrono::seconds(5));
  });
}

TEST(GuiMain, ClosingTheWindowStopsJoinsWorkersAndReturnsZero) {
  std::string why;
  ASSERT_FALSE(duv_test::process_x_display(&why).empty()) << why;
  duv_test::ScopedEnv all("LC_ALL", nullptr);
  duv_test::ScopedEnv numeric("LC_NUMERIC", "C.UTF-8");
  g_state.stop = false;
  {
    // A new session: whatever an earlier stop recorded is not this one's.
    std::lock_guard<std::mutex> lock(g_stop_source_record.mutex);
    g_stop_source_record.stop_requested = false;
  }
  g_state.experiment30_engine = true;
  std::atomic<bool> scan_saw_stop{false};
  std::atomic<bool> worker_saw_stop{false};
  std::atomic<bool> worker_took_mutex{false};
  {
    std::lock_guard<std::mutex> lock(g_scan_thread_mutex);
    g_scan_thread = worker_until_stop(scan_saw_stop);
  }
  {
    std::lock_guard<std::mutex> lock(g_playback_thread_mutex);
    g_playback_thread = playback_until_stop(worker_saw_stop, worker_took_mutex);
  }
  SeenWindow seen;
  g_timeout_add(20, close_main_window, &seen);
  char program[] = "duvurav";
  char* argv[] = {program, nullptr};

  EXPECT_EQ(run_gui_main(1, argv), 0);

  EXPECT_TRUE(seen.visible);
  EXPECT_EQ(seen.title, "duVUrav RC3A - Counter Forensics and File FSM Cleanup");
  EXPECT_EQ(seen.numeric_locale, "C");
  EXPECT_EQ(seen.decimal_text, "1.5");
  EXPECT_TRUE(g_state.stop.load());
  EXPECT_FALSE(g_state.experiment30_engine.load());
  EXPECT_TRUE(scan_saw_stop.load());
  EXPECT_TRUE(worker_saw_stop.load());
  EXPECT_TRUE(worker_took_mutex.load());
  EXPECT_FALSE(g_scan_thread.joinable());
  EXPECT_FALSE(g_playback_thread.joinable());
  {
    std::lock_guard<std::mutex> lock(g_stop_source_record.mutex);
    EXPECT_EQ(g_stop_source_record.stop_source, "GtkMainExit");
    EXPECT_EQ(g_stop_source_record.stop_detail, "gtk_main_returned_window_destroy");
  }
  g_state.stop = false;
}

// The built program with no display to open says so in one line on standard
// error, naming the display it was given, and exits 1: with DISPLAY unset,
// and with a display whose number no server holds (the connection is refused).
// GTK 3 tries a Wayland compositor first: a WAYLAND_DISPLAY that names no
// compositor's socket is named beside DISPLAY, and a GDK_BACKEND that decides
// which of them GTK tries is named too.
TEST(GuiMain, TheProgramThatCannotOpenADisplayNamesItInOneLineAndExitsOne) {
  int free_number = 900;
  while (std::filesystem::exists(duv_test::x_lock_file(free_number)) ||
         std::filesystem::exists(duv_test::x_socket_file(free_number))) {
    ++free_number;
  }
  const std::string refused = ":" + std::to_string(free_number);
  // Wayland sockets are looked for in XDG_RUNTIME_DIR: here an empty folder.
  const duv_test::ScopedTempCwd cwd;
  const std::string no_compositor = "WAYLAND_DISPLAY=duv-no-compositor";
  const std::string runtime_dir = "XDG_RUNTIME_DIR=" + cwd.path().string();
  struct Case {
    std::vector<std::string> env_args;
    std::vector<std::string> program_args;
    std::string line;
  };
  const std::vector<Case> cases{
      {{"-u", "DISPLAY"}, {}, "duvurav: cannot open a display (DISPLAY is not set), so there is no window to show.\n"},
      {{"DISPLAY=" + refused},
       {},
       "duvurav: cannot open a display (DISPLAY=\"" + refused + "\"), so there is no window to show.\n"},
      // A name with a line break in it still gives one line.
      {{"DISPLAY=" + refused + "\nforged"},
       {},
       "duvurav: cannot open a display (DISPLAY=\"" + refused + "\\x0aforged\"), so there is no window to show.\n"},
      // The argument is what was tried, not DISPLAY; an empty one names no
      // display, and the library then tries DISPLAY's.
      {{"DISPLAY=" + refused},
       {"--display", refused + ".0"},
       "duvurav: cannot open a display (--display \"" + refused + ".0\"), so there is no window to show.\n"},
      {{"DISPLAY=" + refused},
       {"--display", ""},
       "duvurav: cannot open a display (DISPLAY=\"" + refused + "\"), so there is no window to show.\n"},
      {{"-u", "DISPLAY", runtime_dir, no_compositor},
       {},
       "duvurav: cannot open a display (WAYLAND_DISPLAY=\"duv-no-compositor\", DISPLAY is not set), so there is no "
       "window to show.\n"},
      {{"DISPLAY=" + refused, runtime_dir, no_compositor},
       {},
       "duvurav: cannot open a display (WAYLAND_DISPLAY=\"duv-no-compositor\", DISPLAY=\"" + refused +
           "\"), so there is no window to show.\n"},
      {{"DISPLAY=" + refused, runtime_dir, no_compositor, "GDK_BACKEND=x11"},
       {},
       "duvurav: cannot open a display (GDK_BACKEND=\"x11\", WAYLAND_DISPLAY=\"duv-no-compositor\", DISPLAY=\"" +
           refused + "\"), so there is no window to show.\n"},
      {{"DISPLAY=" + refused, runtime_dir, no_compositor},
       {"--display", refused + ".0"},
       "duvurav: cannot open a display (--display \"" + refused + ".0\"), so there is no window to show.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"env", "-u", "WAYLAND_DISPLAY", "-u", "GDK_BACKEND"};
    argv.insert(argv.end(), c.env_args.begin(), c.env_args.end());
    argv.push_back(DUV_PROGRAM_PATH);
    argv.insert(argv.end(), c.program_args.begin(), c.program_args.end());
    const duv_test::ChildResult run = duv_test::run_child(argv, std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 1) << run.deadline_note;
    EXPECT_EQ(run.stderr_text, c.line);
  }
}

}  // namespace
