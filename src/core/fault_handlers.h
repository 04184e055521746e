#pragma once
// Crash logs and the process-wide fault handlers. Each crash-log entry is the
// build banner line followed by one prefixed line (UTC ms, pid, tid, text),
// appended to "darevo_crash.log" and then to "darevo_fix42_crash_guard.log" in
// the current directory. Entries are written with open/write only, so a handler
// that runs while another thread holds the heap or a log lock still ends the
// process instead of hanging it.
#include <string>
#include <string_view>

inline constexpr const char* kCrashLogName = "darevo_crash.log";
inline constexpr const char* kCrashGuardLogName = "darevo_fix42_crash_guard.log";

// Appends one entry to both crash logs; a file that cannot be opened is skipped.
// Async-signal-safe; never throws.
void write_crash_log(std::string_view text) noexcept;
// For catch blocks: the crash-log entry, then the same text through log_line.
// Any thread; never throws.
void report_fault_line(const std::string& text) noexcept;

// Terminate handler: crash entry, a pointer line on standard error, then abort
// (whose SIGABRT reaches on_signal and adds the signal entry).
[[noreturn]] void on_terminate() noexcept;
// Fatal-signal handler: crash entry, then the process ends at once with exit
// code 128 + the signal number.
void on_signal(int signal_number) noexcept;

// Start-up steps of main, in order: the terminate handler, then the handlers
// for SIGABRT, SIGSEGV, SIGILL and SIGFPE on an alternate signal stack. Call
// once, on main's thread, before any other thread starts.
void install_fault_handlers();
