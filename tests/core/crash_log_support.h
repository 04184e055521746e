#pragma once
// Reading crash-log and runtime-log files back in tests.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/build_info.h"
#include "support/test_support.h"
#include "support/text_lines.h"

namespace duv_test {

inline std::vector<std::string> file_lines(const std::filesystem::path& path) { return lines_of(read_file_text(path)); }

// The text of one file line "<UTC ms> pid=<n> tid=<n> <text>", or "<no prefix>".
inline std::string unprefixed(const std::string& line) {
  static const std::regex prefix(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z pid=\d+ tid=\d+ ([^]*)$)");
  std::smatch match;
  return std::regex_match(line, match, prefix) ? match[1].str() : "<no prefix>";
}

// Every entry of a crash log: the banner line, then the prefixed text.
inline void expect_crash_entries(const std::filesystem::path& path, const std::vector<std::string>& texts) {
  const std::vector<std::string> lines = file_lines(path);
  ASSERT_EQ(lines.size(), texts.size() * 2) << path << ":\n" << read_file_text(path);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(lines[2 * i], build_banner()) << path << " entry " << i;
    EXPECT_EQ(unprefixed(lines[2 * i + 1]), texts[i]) << path << " entry " << i;
  }
}

}  // namespace duv_test
