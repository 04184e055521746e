#pragma once
// An independent peer program (a Python responder or listener) run with an
// argument vector, its standard input and output as pipes. The destructor
// closes its input (the peer ends), then waits with a deadline and kills it
// only when it overstays.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  void write_line(const std::string& line);
  // Waits until a line equal to `line` arrives; false at the deadline or end of output.
  [[nodiscard]] bool wait_for_line(const std::string& line, std::chrono::milliseconds deadline);
  // Everything read from the peer so far (standard output and error).
  [[nodiscard]] const std::string& output() const { return output_; }
  // Closes the input and waits for the peer to end.
  void stop();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_fd_ = -1;
  std::string output_;
};

// The path of a peer script under tests/peers.
[[nodiscard]] std::string peer_script(const std::string& name);
