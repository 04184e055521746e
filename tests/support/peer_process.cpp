/*
 * Runs a child program over two pipes and matches its output line by line. Output is read only
 * while a caller waits for a line, and it accumulates, so each wait searches it from the start
 * again. Stopping closes the child's input first, then reaps it, by force if needed.
 */
#include "support/peer_process.h"

#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>


namespace {

using Clock = std::chrono::steady_clock;

bool wait_for_exit(pid_t pid, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    int status = 0;
    // A match also reaps the child, so its pid must not be signalled or waited for afterwards.
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    pollfd none{-1, 0, 0};
    (void)poll(&none, 0, 20);
  }
  return false;
}

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return;
  }
  duv_test::ChildStreams streams;
  streams.stdin_fd = in_pipe[0];
  streams.stdout_fd = out_pipe[1];
  pid_ = duv_test::spawn_child(argv, streams);
  // If the parent kept the write end of the output pipe, its reads would never reach end of
  // output.
  close(in_pipe[0]);
  close(out_pipe[1]);
  input_ = in_pipe[1];
  output_fd_ = out_pipe[0];
}

PeerProcess::~PeerProcess() {
  stop();
  if (output_fd_ >= 0) close(output_fd_);
}

void PeerProcess::write_line(const std::string& line) {
  const std::string text = line + "\n";
  if (input_ >= 0) (void)!write(input_, text.data(), text.size());
}

bool PeerProcess::wait_for_line(const std::string& line, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  size_t scanned = 0;
  while (Clock::now() < end && output_fd_ >= 0) {
    // scanned stays at the start of an unfinished line: after "ok\nre" it is 3, and "ready"
    // matches once "ady\n" arrives.
    for (size_t newline; (newline = output_.find('\n', scanned)) != std::string::npos; scanned = newline + 1) {
      if (output_.compare(scanned, newline - scanned, line) == 0) return true;
    }
    pollfd entry{output_fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    // Clamped because a negative timeout would make poll wait forever.
    if (poll(&entry, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(output_fd_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
  }
  return false;
}

void PeerProcess::stop() {
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
  if (pid_ <= 0) return;
  if (!wait_for_exit(pid_, std::chrono::milliseconds(5000))) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Makes a second stop, such as the destructor's, do nothing.
  pid_ = -1;
}

std::string peer_script(const std::string& name) { return std::string(DUV_SOURCE_DIR) + "/tests/peers/" + name; }
