#pragma once
// Captures what the code under test logs: the runtime diagnostic log switched
// on in a temporary working directory, read back as lines.
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/test_support.h"

namespace playback_test {

class LogCapture {
 public:
  LogCapture() { g_runtime_diag_log_enabled = true; }
  ~LogCapture() { g_runtime_diag_log_enabled = false; }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every logged line that holds `tag`.
  [[nodiscard]] std::vector<std::string> lines_with(const std::string& tag) const {
    std::vector<std::string> found;
    std::istringstream in(duv_test::read_file_text(cwd_.path() / kRuntimeDiagLogName));
    for (std::string line; std::getline(in, line);) {
      if (line.find(tag) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  duv_test::ScopedTempCwd cwd_;
};

}  // namespace playback_test
