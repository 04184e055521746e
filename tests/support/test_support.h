#pragma once
// Helpers shared by the test programs.
#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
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

// How a child's standard streams are wired, for spawn_child. A descriptor of
// -1 leaves that stream as this process's; `stdin_null` reads /dev/null;
// `output_file` (when set) takes standard output, truncated or appended;
// `stderr_to_stdout` sends standard error wherever standard output goes;
// `pass_fd` (when not -1) becomes the child's descriptor 3.
struct ChildStreams {
  bool stdin_null = false;
  int stdin_fd = -1;
  int stdout_fd = -1;
  std::filesystem::path output_file;
  bool append_output = false;
  bool stderr_to_stdout = true;
  int stderr_fd = -1;
  int pass_fd = -1;
  std::filesystem::path cwd;
};

// The one way the tests start a program: an argument vector (no shell), the
// program found through PATH, the given streams and `env` ("NAME=value"
// entries; empty passes this process's environment). The child's pid, or -1
// when it could not be started.
[[nodiscard]] pid_t spawn_child(const std::vector<std::string>& argv, const ChildStreams& streams,
                                const std::vector<std::string>& env = {});

// What a forked child reported (run_forked).
struct ForkedRun {
  bool created = false;  // false: the child's setup failed (see report)
  int exit_code = -1;    // 0 once the body returned; 128 + signal when it crashed or was killed
  std::string report;    // the body's text, or why the run failed
};

// Runs `setup` and then `body` in a forked child of this process, for a body
// that must run in a changed process (new namespaces, dropped rights). The
// setup returns an empty text when the child is ready, else why it is not
// (then the body does not run and `created` is false). The body's text comes
// back in the report; the child is killed when the deadline passes.
[[nodiscard]] ForkedRun run_forked(const std::function<std::string()>& setup, const std::function<std::string()>& body,
                                   std::chrono::milliseconds deadline);

// Result of a child process started with an argument vector (no shell).
struct ChildResult {
  int exit_code = -1;       // exit status, or 128 + signal when killed
  std::string stdout_text;
  std::string stderr_text;
  // Empty unless the child was killed at its deadline: then how long it had
  // and how loaded the host was, so that a hang reads apart from a host
  // that gave the child no time.
  std::string deadline_note;
};
[[nodiscard]] ChildResult run_child(const std::vector<std::string>& argv, std::chrono::milliseconds deadline);

// This process's environment with the "NAME=value" entries of `extra` in
// place of any of the same name.
[[nodiscard]] std::vector<std::string> environment_with(const std::vector<std::string>& extra);

// A child that runs in the background, started with an argument vector (no
// shell): standard input from /dev/null, standard output and error appended
// to `output`. An empty `env` passes this process's environment; an empty
// `cwd` keeps this directory; `pass_fd` (when not -1) becomes the child's
// descriptor 3. Stopped and reaped when it still runs at destruction.
class BackgroundChild {
 public:
  BackgroundChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::filesystem::path& output, const std::filesystem::path& cwd = {}, int pass_fd = -1);
  ~BackgroundChild() { stop(); }
  BackgroundChild(const BackgroundChild&) = delete;
  BackgroundChild& operator=(const BackgroundChild&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0 || exit_code_ >= 0; }
  // The exit code once the child has ended within the deadline (128 + the
  // signal for a signal), else -1.
  int wait_exit(std::chrono::milliseconds deadline);
  // SIGTERM, then SIGKILL when it has not ended within 5 s.
  void stop();

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

}  // namespace duv_test
