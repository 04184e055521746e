#pragma once
// An X server of a test's own (Xvfb), so that what a test shows and reads
// back is never on the person's screen nor on a display another test
// process draws on at the same time.
#include <filesystem>
#include <memory>
#include <string>

#include "support/test_support.h"

namespace duv_test {

// The files by which a display number is taken on this host: the server's
// lock, which names its process, and its socket.
std::filesystem::path x_lock_file(int number);
std::filesystem::path x_socket_file(int number);

// Xvfb on the lowest display number whose lock and socket files are both
// absent. That number is taken first with a lock file of this process (a
// server started on it after that finds the number in use); the server only
// reports the number through a pipe once it accepts clients. A number is never
// chosen by which listening sockets are free: in a network namespace of its
// own every abstract socket name is free, and a server would write its socket
// file over the host's, then remove it. 1400x900 at 24 bits (room for the
// main window), no TCP listener. It never resets: an X server that resets when
// its last client leaves closes every connection with it, one still in its
// handshake too, so a program starting beside a short-lived client (a test's
// xdotool) would lose its display. Its keys do not repeat: a starved
// synthesised typist may release a key past the server's repeat delay, which
// would type it again. The server ends with this object, which then removes
// its lock, and also when the thread that started it ends (a test process
// killed at its time limit leaves no server behind).
class OwnXServer {
 public:
  // Xvfb's own output goes to `log`.
  explicit OwnXServer(const std::filesystem::path& log);
  ~OwnXServer();
  OwnXServer(const OwnXServer&) = delete;
  OwnXServer& operator=(const OwnXServer&) = delete;
  // ":<number>", or empty when no server started (each start given 15 s).
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::unique_ptr<BackgroundChild> server_;
  int number_ = -1;
  std::string name_;
};

// The X display of this test process: a server of its own, started the first
// time a test asks, with DISPLAY pointed at it from then on and WAYLAND_DISPLAY
// unset (GTK would prefer a desktop's compositor), whatever the environment
// named before. Call it before GTK starts. Its name, or empty when the server
// did not start; then `why` (when given) holds the server's log.
const std::string& process_x_display(std::string* why = nullptr);

}  // namespace duv_test
