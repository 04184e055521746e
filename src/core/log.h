#pragma once
// The common log call and its sinks. Every function here may be called from any
// thread, but never while holding the console store's lock (the console sink
// takes it; in the program that is g_state.settings_mutex).
#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "core/console_store.h"

// Where the console sink stores the lines it admits, and the mutex it takes for
// each; until a store is attached the sink drops them. Attached once before
// other threads log (the program's state record does it as it is built); a
// test may attach its own store while no other thread logs.
void attach_console_store(std::mutex& lock, CompactedLogStore& store) noexcept;

// Stamps one text (one or several '\n'-joined lines) and hands it to the sinks:
// the runtime log while enabled, the GUI console store through its keyword
// filter, standard output with ZEVADEZ_CONSOLE_LOG or ZEVADEZ_VERBOSE.
void log_line(const std::string& text);
// As log_line, but also drops per-packet trace lines and never writes stdout.
void log_hot_path_line(const std::string& text);
// A line a person reads ("Playback failed: ...", "Reconnecting to ..."): as
// log_line, and the console keeps it whatever its words.
void log_plain_line(const std::string& text);
// As log_line, but the console keeps it only while it shows every line (a
// verbose switch): the diagnostic lines of attempts that repeat for a minute
// stay out of the window's view, whatever their words.
void log_diagnostic_line(const std::string& text);
// Logs "=== " + title + " ===".
void log_section_header(const std::string& title);
// Where the streaming engine's hot-path trace lines go: nowhere.
inline void hot_path_trace_sink(const std::string&) {}

[[nodiscard]] bool is_noisy_proof_line(std::string_view text);
[[nodiscard]] bool contains_any_keyword(std::string_view text, std::initializer_list<const char*> keywords);
[[nodiscard]] std::string append_log_stamp(const std::string& text);
[[nodiscard]] std::string format_log_stamp();

void write_runtime_diag_log(const std::string& stamped_line);
void rotate_runtime_diag_log();
// Appends one "<utc ms> pid=<pid> tid=<tid> <line>" line, after the build banner
// line when asked, to the file at path (created when missing); every failure is
// swallowed. Formats without allocation or locks, so the fault handlers use it
// too (async-signal-safe).
void append_log_line(const char* path, std::string_view line, bool with_banner) noexcept;
void admit_gui_log_line(const std::string& stamped_text);
[[nodiscard]] bool dedupe_transport_pass(const std::string& text);

extern std::atomic<bool> g_runtime_diag_log_enabled;
extern std::mutex g_runtime_diag_log_mutex;
extern std::atomic<bool> g_transport_chain_seen;
extern std::atomic<bool> g_transport_pass_shown;

inline constexpr const char* kRuntimeDiagLogName = "vuZUVav.log";
inline constexpr const char* kRuntimeDiagLogPrevious = "vuZUVav.log.1";
inline constexpr const char* kCanonicalChainLine =
    "M1_M10_TRANSPORT_CHAIN: M1=true M2=true M3=true M4=true M5=true M6=true M7=true M8=true M9=true "
    "M10=true m1_m10_transport_ok=true";
inline constexpr const char* kCanonicalResultLine = "TRANSPORT_RESULT: PASS";
