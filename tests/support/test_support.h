#pragma once
// Helpers shared by the test programs.
#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace duv_test {

// A fresh temporary directory that the test switches into; restores the old
// working directory and removes the directory when it ends.
class ScopedTempCwd {
 public:
  ScopedTempCwd();
  ~ScopedTempCwd();
  ScopedTempCwd(const ScopedTempCwd&) = delete;
  ScopedTempCwd& operator=(const ScopedTempCwd&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

// Sets (or with nullptr unsets) one environment variable for the test's scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_value_ = false;
  std::string old_value_;
};

// Polls a condition until it holds or the deadline passes; never a fixed sleep.
[[nodiscard]] bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline);

// The bytes of a text of hex digit pairs (either case); decoding stops at the
// first pair that is not hex, and an odd last digit is ignored.
[[nodiscard]] std::vector<uint8_t> bytes_from_hex(std::string_view hex);

// Whole file as text; empty when missing.
[[nodiscard]] std::string read_file_text(const std::filesystem::path& path);

// Result of a child process started with an argument vector (no shell).
struct ChildResult {
  int exit_code = -1;       // exit status, or 128 + signal when killed
  std::string stdout_text;
  std::string stderr_text;
};
[[nodiscard]] ChildResult run_child(const std::vector<std::string>& argv, std::chrono::milliseconds deadline);

}  // namespace duv_test
