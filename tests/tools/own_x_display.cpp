// Holds an X server of the tests' own for a program that is no test
// (bench/window_cpu.py), so that it takes its display number as the tests do
// (see support/own_x_server.h: a number whose lock and socket files are absent
// on this host, taken with a lock of its own; a server that never resets).
//
//   duv_own_x_display LOG
// Xvfb's output goes to LOG. Prints the display's name (":<number>") on a line
// of its own once the server accepts clients, then holds it until its standard
// input ends or it is asked to end (SIGINT, SIGTERM, SIGHUP); then the server
// ends and the number's lock and socket files are removed. Exits 1, naming
// LOG, when no server started.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "support/own_x_server.h"

namespace {

// A signal only interrupts the wait, so that the server's owner ends it.
void interrupt_wait(int) {}

void wait_for_end_of_input() {
  struct sigaction action {};
  action.sa_handler = interrupt_wait;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
  pollfd input{STDIN_FILENO, POLLIN, 0};
  char byte = 0;
  while (poll(&input, 1, -1) == 1 && read(STDIN_FILENO, &byte, 1) == 1) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: duv_own_x_display LOG\n");
    return 2;
  }
  const duv_test::OwnXServer server(argv[1]);
  if (server.name().empty()) {
    std::fprintf(stderr, "duv_own_x_display: Xvfb did not start; its output is in %s\n", argv[1]);
    return 1;
  }
  std::printf("%s\n", server.name().c_str());
  std::fflush(stdout);
  wait_for_end_of_input();
  return 0;
}
