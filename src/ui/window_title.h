#pragma once
// The main window's title, which the start-up lines also report.

inline constexpr const char* kMainWindowTitle = "duVUrav RC3A - Counter Forensics and File FSM Cleanup";
