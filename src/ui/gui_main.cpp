#include "ui/gui_main.h"

#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "net/discovery.h"
#include "net/safe_text.h"
#include "playback/app_state.h"
#include "playback/stop_request.h"
#include "playback/worker/tone_result_sink.h"
#include "ui/exit_deadline.h"
#include "ui/main_window.h"
#include "ui/process_threads.h"

namespace {

// The thread is moved out under its mutex and joined after the mutex is
// released, so no lock is held while the exit lines are logged.
void join_scan_thread_on_exit() {
  std::thread scan;
  {
    std::lock_guard<std::mutex> lock(g_scan_thread_mutex);
    scan = std::move(g_scan_thread);
  }
  if (!scan.joinable()) return;
  log_line("zeVAdez SCAN_THREAD_JOIN_ON_EXIT: waiting_for_scan_worker_if_active=true");
  scan.join();
  log_line("zeVAdez SCAN_THREAD_JOINED_ON_EXIT: done=true");
}

// As the scan join: the worker may need the mutex on its way out, so it is
// joined after the mutex is released.
void join_playback_thread_on_exit() {
  std::thread playback;
  {
    std::lock_guard<std::mutex> lock(g_playback_thread_mutex);
    playback = std::move(g_playback_thread);
  }
  if (playback.joinable()) playback.join();
}

// `name="value"`, its control bytes escaped so that the message stays one line.
std::string quoted_setting(const char* name, const char* value) {
  return std::string(name) + "=\"" + escape_control_bytes(value) + "\"";
}

// The display asked for, as the user named it: GTK's --display argument, else
// the variables GTK reads (an empty argument names none: the library then
// opens theirs). GTK 3 tries a Wayland compositor before an X server, so
// WAYLAND_DISPLAY is named when set, then DISPLAY, set or not; GDK_BACKEND,
// when set, is named first, since it decides which of them GTK tried.
// Whatever backend GTK then tried, this is what the user can mend.
std::string display_asked_for() {
  if (const char* argument = gdk_get_display_arg_name(); argument != nullptr && *argument != '\0') {
    return "--display \"" + escape_control_bytes(argument) + "\"";
  }
  std::string asked;
  if (const char* backend = std::getenv("GDK_BACKEND"); backend != nullptr) {
    asked += quoted_setting("GDK_BACKEND", backend) + ", ";
  }
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland != nullptr) {
    asked += quoted_setting("WAYLAND_DISPLAY", wayland) + ", ";
  }
  const char* display = std::getenv("DISPLAY");
  return asked + (display == nullptr ? "DISPLAY is not set" : quoted_setting("DISPLAY", display));
}

}  // namespace

bool init_gtk_keeping_numeric_locale(int* argc, char*** argv) {
  const bool ok = gtk_init_check(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  return ok;
}

int run_gui_main(int argc, char** argv) {
  if (!init_gtk_keeping_numeric_locale(&argc, &argv)) {
    // Nothing is logged yet: the runtime log opens only from the window.
    std::fprintf(stderr, "duvurav: cannot open a display (%s), so there is no window to show.\n",
                 display_asked_for().c_str());
    return 1;
  }
  build_main_window();
  gtk_main();

  // From here the process ends within the deadline's bound, joined or not.
  ExitDeadline deadline;
  request_stop(StopSource::GtkMainExit, "gtk_main_returned_window_destroy");
  // No main loop runs any more to show a result window: a tone that ends now is only logged.
  set_tone_result_sink(nullptr);
  g_scan_stop.store(true);
  join_scan_thread_on_exit();
  deadline.scan_joined();
  join_playback_thread_on_exit();
  deadline.playback_joined();
  return 0;
}
