#pragma once
// Hands a property list to Python's plistlib (an independent reader) and
// returns what the given script prints about it.
#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "support/test_support.h"

// `script` sees the parsed value as `v`.
inline std::string plistlib_view(std::span<const uint8_t> body, const std::string& script) {
  duv_test::ScopedTempCwd cwd;
  {
    std::ofstream out("body.bplist", std::ios::binary);
    out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  }
  const std::string code = "import plistlib\nv = plistlib.load(open('body.bplist', 'rb'))\n" + script;
  const auto result = duv_test::run_child({DUV_PYTHON, "-c", code}, std::chrono::seconds(30));
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  return result.stdout_text;
}

// A binary property list written by plistlib from a Python literal.
inline std::vector<uint8_t> plistlib_bytes(const std::string& literal) {
  duv_test::ScopedTempCwd cwd;
  const std::string code =
      "import plistlib, sys\nsys.stdout.buffer.write(plistlib.dumps(" + literal + ", fmt=plistlib.FMT_BINARY))\n";
  const auto result = duv_test::run_child({DUV_PYTHON, "-c", code}, std::chrono::seconds(30));
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  return {result.stdout_text.begin(), result.stdout_text.end()};
}
