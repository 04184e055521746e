#pragma once
// An X server of a test's own (Xvfb), so that what a test shows and reads
// back is never on the person's screen nor on a display another test
// process draws on at the same time.
#include <filesystem>
#include <memory>
#include <string>

#include "support/test_support.h"

namespace duv_test {

// Xvfb on the first free display number, which it names through a pipe, so no
// fixed display is assumed; 1400x900 at 24 bits (room for the main window),
// no TCP listener. Its keys do not repeat: a starved synthesised typist may
// release a key past the server's repeat delay, which would type it again.
// The server ends with this object, and also when the thread that started it
// ends (a test process killed at its time limit leaves no server behind).
class OwnXServer {
 public:
  // Xvfb's own output goes to `log`.
  explicit OwnXServer(const std::filesystem::path& log);
  // ":<number>", or empty when the server did not start within 15 s.
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::unique_ptr<BackgroundChild> server_;
  std::string name_;
};

// The X display of this test process: a server of its own, started the first
// time a test asks, with DISPLAY pointed at it from then on and WAYLAND_DISPLAY
// unset (GTK would prefer a desktop's compositor), whatever the environment
// named before. Call it before GTK starts. Its name, or empty when the server
// did not start; then `why` (when given) holds the server's log.
const std::string& process_x_display(std::string* why = nullptr);

}  // namespace duv_test
