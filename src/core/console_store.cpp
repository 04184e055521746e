/*
 * Keeps the newest log lines within a byte budget, with total and first_sequence updated alongside
 * the queue.
 */
#include "core/console_store.h"

CompactedLogStore init_compacted_log_store(uint64_t budget) {
  CompactedLogStore store;
  store.budget = budget;
  return store;
}

void append_compacted_log_line(CompactedLogStore& store, const std::string& line) {
  store.lines.push_back(line);
  store.total += line.size() + 1;
  // A line that alone exceeds the budget is dropped too, leaving the store empty with total 0.
  while (store.total > store.budget && !store.lines.empty()) {
    store.total -= store.lines.front().size() + 1;
    store.lines.pop_front();
    ++store.first_sequence;
  }
}

std::string join_log_lines(const CompactedLogStore& store) {
  std::string out;
  for (const std::string& line : store.lines) {
    out += line;
    out += '\n';
  }
  return out;
}

void clear_compacted_log(CompactedLogStore& store) {
  // Must run before the clear, which sets the size to 0.
  store.first_sequence += store.lines.size();
  store.lines.clear();
  store.total = 0;
}
