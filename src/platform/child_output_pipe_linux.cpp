/*
 * Starts a program with posix_spawnp and hands its standard output to the caller through a pipe. A
 * successful start fills both fields of the record; reads and timed waits then use only read_fd,
 * while finish and abandon close that end first and collect the exit through pid. Both set the
 * fields back to -1, so a repeated call finds nothing to do. Starting overwrites the record
 * without closing or reaping, so an earlier child must be finished or abandoned first.
 */
#include "platform/child_output_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

int wait_for_exit_status(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGKILL, number 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void close_read_end(ChildOutputPipe& child) {
  if (child.read_fd >= 0) close(child.read_fd);
  child.read_fd = -1;
}

// The child gets the default SIGPIPE back (this process ignores it), so a
// child writing into a pipe nobody reads ends instead of spinning on EPIPE.
bool spawn_with_output(const std::vector<std::string>& argv, int write_fd, int& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 lacks the close-on-exec flag, so it survives the exec while both
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, write_fd, 1);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t spawned = -1;
  const int rc = posix_spawnp(&spawned, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  pid = rc == 0 ? static_cast<int>(spawned) : -1;
  return rc == 0;
}

}  // namespace

bool start_child_output_pipe(const std::vector<std::string>& argv, ChildOutputPipe& child) {
  child = ChildOutputPipe{};
  if (argv.empty()) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const bool started = spawn_with_output(argv, fds[1], child.pid);
  // While this process held a write end, reads would never see the end of the output.
  close(fds[1]);
  if (!started) {
    close(fds[0]);
    return false;
  }
  child.read_fd = fds[0];
  return true;
}

long read_child_output(ChildOutputPipe& child, uint8_t* buffer, size_t capacity) {
  if (child.read_fd < 0) return -1;
  for (;;) {
    const ssize_t n = read(child.read_fd, buffer, capacity);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool wait_child_output(const ChildOutputPipe& child, int timeout_ms) {
  // With no pipe a read returns -1 at once, so it would not block.
  if (child.read_fd < 0) return true;
  pollfd ready{child.read_fd, POLLIN, 0};
  const int rc = poll(&ready, 1, timeout_ms);
  // An interrupted wait counts as a short one; an error lets the read report it.
  return rc != 0 && !(rc < 0 && errno == EINTR);
}

int finish_child_output_pipe(ChildOutputPipe& child) {
  // Closing first keeps a child blocked on a full pipe from stalling the wait below.
  close_read_end(child);
  if (child.pid < 0) return -1;
  const int status = wait_for_exit_status(child.pid);
  child.pid = -1;
  return status;
}

void abandon_child_output_pipe(ChildOutputPipe& child) {
  close_read_end(child);
  if (child.pid < 0) return;
  int status = 0;
  // Zero means still running; otherwise this call has already reaped the child, and its pid must
  // not be signalled.
  if (waitpid(child.pid, &status, WNOHANG) == 0) {
    kill(child.pid, SIGKILL);
    (void)wait_for_exit_status(child.pid);
  }
  child.pid = -1;
}
