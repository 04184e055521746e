#pragma once
// A console store of the core tests' own, attached to the log's console sink
// the way the program's state record attaches its store: the tests read what
// the log admitted to the console without the record above the core.
#include <mutex>
#include <string>
#include <vector>

#include "core/console_store.h"
#include "core/log.h"

namespace core_test {

struct TestConsole {
  std::mutex lock;
  CompactedLogStore store = init_compacted_log_store(kGuiConsoleBudgetBytes);
};

// Attaches the one test console to the log and empties it. While no other
// thread logs (a test's set-up).
inline TestConsole& attach_test_console() {
  static TestConsole console;
  attach_console_store(console.lock, console.store);
  const std::lock_guard<std::mutex> lock(console.lock);
  clear_compacted_log(console.store);
  return console;
}

inline std::vector<std::string> test_console_lines(TestConsole& console) {
  const std::lock_guard<std::mutex> lock(console.lock);
  return {console.store.lines.begin(), console.store.lines.end()};
}

}  // namespace core_test
