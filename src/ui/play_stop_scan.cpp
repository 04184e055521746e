/*
 * Starts and stops background work for the window's buttons. A scan claims g_scan_running, joins
 * the previous scan thread, lowers g_scan_stop and then launches a new thread with its own request
 * and a publisher whose callbacks write the results into g_state. Stop raises g_scan_stop as well
 * as the playback stop request, so one click reaches both.
 */
#include "ui/play_stop_scan.h"

#include <exception>
#include <mutex>
#include <thread>

#include "core/fault_handlers.h"
#include "core/log.h"
#include "net/discovery.h"
#include "playback/app_state.h"
#include "playback/stop_request.h"
#include "ui/gui_widgets.h"
#include "ui/process_threads.h"

void on_stop_release_clicked() {
  g_scan_stop.store(true);
  // Before the request: the worker may end, and log its end, as soon as the stop is up.
  log_line("Stop / Release HomePod requested. Worker will perform ordered teardown.");
  request_stop(StopSource::UserButton, "gtk_stop_release_button");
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
  // Tests and claims the flag in one step; a failed exchange means a scan still holds it.
  if (!g_scan_running.compare_exchange_strong(idle, true)) {
    log_line("zeVAdez SCAN_ALREADY_RUNNING: duplicate click ignored label=" + label);
    return;
  }
  std::lock_guard<std::mutex> lock(g_scan_thread_mutex);
  // An ended scan leaves its thread joinable, and assigning over a joinable thread would end the
  // process.
  if (g_scan_thread.joinable()) g_scan_thread.join();
  // Lowered only after the old thread is gone, so a stop meant for that scan is not withdrawn
  // while it runs.
  g_scan_stop.store(false);
  ScanRequest request{std::move(keyword), std::move(typed_address), seconds, std::move(label)};
  try {
    g_scan_thread = std::thread(scan_thread_main, std::move(request), window_scan_publisher());
  } catch (const std::exception& error) {
    // Only the scan thread clears the flag; without a thread it would stay set
    // and every later click would be refused as a duplicate.
    g_scan_running.store(false, std::memory_order_release);
    report_fault_line(std::string("zeVAdez SCAN_THREAD_CREATE_EXCEPTION: ") + error.what());
  }
}

// The callbacks capture nothing and reach g_state directly, so they can safely outlive this call.
ScanPublisher window_scan_publisher() {
  ScanPublisher publisher;
  publisher.prefer_ipv6 = [] { return g_state.prefer_ipv6.load(); };
  publisher.publish_receivers = [](const std::vector<ReceiverRecord>& receivers) {
    const std::lock_guard lock(g_state.settings_mutex);
    g_state.discovered_receivers = receivers;
  };
  publisher.publish_endpoint_proofs = [](const TransportChainProof& proof) {
    const std::lock_guard lock(g_state.control_session_mutex);
    store_bonjour_endpoint_proofs(g_state.control_session, proof);
  };
  return publisher;
}
