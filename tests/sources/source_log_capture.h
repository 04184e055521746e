#pragma once
// Captures what the sources log, through the runtime log file in the test's
// own working directory. Construct inside a ScopedTempCwd.
#include <cstdint>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/test_support.h"

namespace source_log {

class Capture {
 public:
  Capture() { g_runtime_diag_log_enabled = true; }
  ~Capture() { g_runtime_diag_log_enabled = false; }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Every logged line holding tag, from the tag to the end of the line's own
  // text (the log stamp's fields cut off).
  [[nodiscard]] std::vector<std::string> lines_with(const std::string& tag) const {
    std::vector<std::string> found;
    const std::string text = duv_test::read_file_text(kRuntimeDiagLogName);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      const size_t at = line.find(tag);
      if (at != std::string::npos) found.push_back(line.substr(at, line.find(" log_utc=", at) - at));
      start = end + 1;
    }
    return found;
  }
  // The steady-clock stamp (ns) of the first logged line holding tag; -1 when none.
  [[nodiscard]] int64_t steady_ns_of(const std::string& tag) const {
    const std::string text = duv_test::read_file_text(kRuntimeDiagLogName);
    const size_t at = text.find(tag);
    if (at == std::string::npos) return -1;
    const size_t stamp = text.find(" log_steady_ns=", at);
    if (stamp == std::string::npos || stamp > text.find('\n', at)) return -1;
    return std::stoll(text.substr(stamp + 15));
  }
};

}  // namespace source_log
