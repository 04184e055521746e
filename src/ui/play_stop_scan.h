#pragma once
// The buttons that start and stop work on other threads: Stop raises the
// process-wide stop request; the two scan buttons start the one receiver scan
// thread. GTK thread only; the GTK thread itself never scans.
#include <cstdint>
#include <string>

void on_stop_release_clicked();
void on_scan_clicked(const char* label);
// Starts the scan thread unless one runs. When the thread cannot be created the
// running flag is cleared again (a later click can scan) and the failure is a
// fault line; nothing is thrown.
void start_scan(std::string keyword, std::string typed_address, int32_t seconds, std::string label);
