#pragma once
// Captures what the code under test logs: the runtime diagnostic log switched
// on for the capture's life, written in the working directory of its
// construction (make it the test's own with ScopedTempCwd first), and read
// back as lines.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/test_support.h"
#include "support/text_lines.h"

namespace duv_test {

class RuntimeLogCapture {
 public:
  RuntimeLogCapture() : path_(std::filesystem::absolute(kRuntimeDiagLogName)) { g_runtime_diag_log_enabled = true; }
  ~RuntimeLogCapture() { g_runtime_diag_log_enabled = false; }
  RuntimeLogCapture(const RuntimeLogCapture&) = delete;
  RuntimeLogCapture& operator=(const RuntimeLogCapture&) = delete;

  // Every logged line that holds `tag`, whole.
  [[nodiscard]] std::vector<std::string> lines_with(const std::string& tag) const {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(read_file_text(path_))) {
      if (contains(line, tag)) found.push_back(line);
    }
    return found;
  }
  // Every logged line holding tag, from the tag to the end of the line's own
  // text (the log stamp's fields cut off).
  [[nodiscard]] std::vector<std::string> texts_with(const std::string& tag) const {
    std::vector<std::string> found;
    for (const std::string& line : lines_with(tag)) {
      const size_t at = line.find(tag);
      found.push_back(line.substr(at, line.find(" log_utc=", at) - at));
    }
    return found;
  }
  // The steady-clock stamp (ns) of the first logged line holding tag; -1 when none.
  [[nodiscard]] int64_t steady_ns_of(const std::string& tag) const {
    const std::string text = read_file_text(path_);
    const size_t at = text.find(tag);
    if (at == std::string::npos) return -1;
    const size_t stamp = text.find(" log_steady_ns=", at);
    if (stamp == std::string::npos || stamp > text.find('\n', at)) return -1;
    return std::stoll(text.substr(stamp + 15));
  }

 private:
  std::filesystem::path path_;
};

}  // namespace duv_test
