#include "ui/play_stop_scan.h"

#include <exception>
#include <mutex>
#include <thread>

#include "core/fault_handlers.h"
#include "core/log.h"
#include "core/process_threads.h"
#include "net/discovery.h"
#include "session/stop_request.h"
#include "ui/gui_widgets.h"

void on_stop_release_clicked() {
  g_scan_stop.store(true);
  request_stop(StopSource::UserButton, "gtk_stop_release_button");
  log_line("Stop / Release HomePod requested. Worker will perform ordered teardown.");
}

void on_scan_clicked(const char* label) {
  const int32_t seconds =
      g_gui.scan_seconds_spin != nullptr
          ? static_cast<int32_t>(gtk_spin_button_get_value(GTK_SPIN_BUTTON(g_gui.scan_seconds_spin)))
          : 5;
  start_scan(read_entry_text(g_gui.nickname_entry), read_entry_text(g_gui.ip_entry), seconds, label);
}

void start_scan(std::string keyword, std::string typed_address, int32_t seconds, std::string label) {
  bool idle = false;
  if (!g_scan_running.compare_exchange_strong(idle, true)) {
    log_line("zeVAdez SCAN_ALREADY_RUNNING: duplicate click ignored label=" + label);
    return;
  }
  std::lock_guard<std::mutex> lock(g_scan_thread_mutex);
  if (g_scan_thread.joinable()) g_scan_thread.join();
  g_scan_stop.store(false);
  ScanRequest request{std::move(keyword), std::move(typed_address), seconds, std::move(label)};
  try {
    g_scan_thread = std::thread(scan_thread_main, std::move(request));
  } catch (const std::exception& error) {
    // Only the scan thread clears the flag; without a thread it would stay set
    // and every later click would be refused as a duplicate.
    g_scan_running.store(false, std::memory_order_release);
    report_fault_line(std::string("zeVAdez SCAN_THREAD_CREATE_EXCEPTION: ") + error.what());
  }
}
