#pragma once
// The buttons that start and stop work on other threads: Stop raises the
// process-wide stop request; the two scan buttons start the one receiver scan
// thread. GTK thread only; the GTK thread itself never scans.
#include <cstdint>
#include <string>

#include "net/discovery.h"

void on_stop_release_clicked();
void on_scan_clicked(const char* label);
// Starts the scan thread unless one runs. When the thread cannot be created the
// running flag is cleared again (a later click can scan) and the failure is a
// fault line; nothing is thrown.
void start_scan(std::string keyword, std::string typed_address, int32_t seconds, std::string label);
// The window's side of a scan: prefer_ipv6 reads g_state's switch without a
// lock, the list goes to g_state.discovered_receivers under settings_mutex and
// the M7/M8 proofs to the control session under control_session_mutex.
[[nodiscard]] ScanPublisher window_scan_publisher();
