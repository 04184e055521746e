#include "support/own_x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace duv_test {

namespace {

// How far up the numbers are looked through, and how many servers are
// started on the way (a start fails when a server this host cannot see in
// its files holds the number's socket).
constexpr int kHighestNumber = 999;
constexpr int kMostStarts = 8;

// Anything at the path, even what cannot be looked at, counts as present.
bool file_present(const std::filesystem::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Takes `number` with a lock file that names this process, in the form X
// servers write and read, when neither its lock nor its socket file exists.
// The socket is looked at again once the lock is held: a server that takes a
// number by its socket alone may have bound it in between.
bool claim_number(int number) {
  if (file_present(x_socket_file(number))) return false;
  const int fd = open(x_lock_file(number).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
  if (fd < 0) return false;
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "%10d\n", static_cast<int>(getpid()));
  const bool written = write(fd, text.data(), 11) == 11;
  close(fd);
  if (written && !file_present(x_socket_file(number))) return true;
  std::error_code ignored;
  std::filesystem::remove(x_lock_file(number), ignored);
  return false;
}

// Xvfb on `number` (already claimed), its output appended to `log`. With
// -displayfd it takes no lock of its own and writes the number once it
// accepts clients. The number it wrote, or empty when it ended or wrote
// nothing within 15 s.
std::string start_server(int number, const std::filesystem::path& log, std::unique_ptr<BackgroundChild>& server) {
  std::array<int, 2> pipe_fds{};
  if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return {};
  // setpriv's parent-death signal outlives its exec of Xvfb.
  server = std::make_unique<BackgroundChild>(
      std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", "--", "Xvfb", ":" + std::to_string(number),
                               "-displayfd", "3", "-noreset", "-screen", "0", "1400x900x24", "-nolisten", "tcp",
                               "-r"},
      std::vector<std::string>{}, log, std::filesystem::path{}, pipe_fds[1]);
  close(pipe_fds[1]);
  std::string reported;
  pollfd ready{pipe_fds[0], POLLIN, 0};
  char c = 0;
  while (poll(&ready, 1, 15000) == 1 && read(pipe_fds[0], &c, 1) == 1 && c != '\n') reported += c;
  close(pipe_fds[0]);
  return reported;
}

}  // namespace

std::filesystem::path x_lock_file(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

std::filesystem::path x_socket_file(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }

OwnXServer::OwnXServer(const std::filesystem::path& log) {
  for (int number = 0, starts = 0; number <= kHighestNumber && starts < kMostStarts; ++number) {
    if (!claim_number(number)) continue;
    ++starts;
    number_ = number;
    if (start_server(number, log, server_) == std::to_string(number)) {
      name_ = ":" + std::to_string(number);
      return;
    }
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove(x_lock_file(number), ignored);
    number_ = -1;
  }
}

// A server that had to be killed leaves its socket file; with the lock still
// held, the file can only be that server's.
OwnXServer::~OwnXServer() {
  if (number_ < 0) return;
  server_.reset();
  std::error_code ignored;
  std::filesystem::remove(x_socket_file(number_), ignored);
  std::filesystem::remove(x_lock_file(number_), ignored);
}

const std::string& process_x_display(std::string* why) {
  struct Display {
    std::filesystem::path log;
    std::unique_ptr<OwnXServer> server;
  };
  static const Display display = [] {
    Display started;
    char pattern[] = "/tmp/duv_xvfb_XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    started.log = pattern;
    started.server = std::make_unique<OwnXServer>(started.log);
    if (!started.server->name().empty()) {
      setenv("DISPLAY", started.server->name().c_str(), 1);
      unsetenv("WAYLAND_DISPLAY");
      std::filesystem::remove(started.log);
    }
    return started;
  }();
  if (why != nullptr && display.server->name().empty()) *why = "Xvfb did not start: " + read_file_text(display.log);
  return display.server->name();
}

}  // namespace duv_test
