#include "support/own_x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace duv_test {

OwnXServer::OwnXServer(const std::filesystem::path& log) {
  std::array<int, 2> pipe_fds{};
  if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return;
  // setpriv's parent-death signal outlives its exec of Xvfb.
  server_ = std::make_unique<BackgroundChild>(
      std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", "--", "Xvfb", "-displayfd", "3", "-screen", "0",
                               "1400x900x24", "-nolisten", "tcp", "-r"},
      std::vector<std::string>{}, log, std::filesystem::path{}, pipe_fds[1]);
  close(pipe_fds[1]);
  std::string number;
  pollfd ready{pipe_fds[0], POLLIN, 0};
  char c = 0;
  while (poll(&ready, 1, 15000) == 1 && read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(pipe_fds[0]);
  if (!number.empty()) name_ = ":" + number;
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
