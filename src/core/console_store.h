#pragma once
// The console's store of log lines, fed by the log's console sink and read by
// the window. It has no lock of its own: whoever attaches it to the log names
// the mutex that guards it (see attach_console_store).
#include <cstdint>
#include <deque>
#include <string>

// Byte-budgeted console store: each line counts its length + 1; the oldest lines
// go while the total exceeds the budget.
struct CompactedLogStore {
  uint64_t budget = 0;
  uint64_t total = 0;
  std::deque<std::string> lines;
  // How many lines ever left the front (dropped or cleared): the number of
  // lines.front() in the sequence of every line ever stored, so a view can
  // follow the store by numbers instead of comparing its text.
  uint64_t first_sequence = 0;
};

inline constexpr uint64_t kGuiConsoleBudgetBytes = 120000;

[[nodiscard]] CompactedLogStore init_compacted_log_store(uint64_t budget);
void append_compacted_log_line(CompactedLogStore& store, const std::string& line);
[[nodiscard]] std::string join_log_lines(const CompactedLogStore& store);
void clear_compacted_log(CompactedLogStore& store);
