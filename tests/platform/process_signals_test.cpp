// The broken-pipe rule the program sets at start: a write into a pipe whose
// reader is gone is an error the writer sees, not the end of the process.
#include "platform/process_signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// A write into a pipe whose reader is gone fails with EPIPE instead of ending
// the process.
[[noreturn]] void write_into_closed_pipe() {
  ignore_broken_pipe_signal();
  int fds[2];
  if (pipe(fds) != 0) std::_Exit(2);
  close(fds[0]);
  const ssize_t n = write(fds[1], "x", 1);
  std::_Exit(n == -1 && errno == EPIPE ? 0 : 1);
}

TEST(StartupSignals, BrokenPipeIsAnErrorNotAnEnd) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(write_into_closed_pipe(), testing::ExitedWithCode(0), "");
}

}  // namespace
