#pragma once
// Starts the Python receiver emulator on a loopback port of the system's
// choosing, reads that port from its port file (with a deadline, no fixed
// sleep) and stops it by its process id. Header-only so that the pairing
// benchmark can use it as well.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"


class ReceiverEmulator {
 public:
  // extra: emulator options such as {"--fault", "m4_no_proof"}. launcher: a
  // program (absolute path) and its options that start the emulator, such as
  // {"/usr/bin/nsenter", "-t", pid, "-n", "--"} for another network namespace.
  explicit ReceiverEmulator(const std::vector<std::string>& extra = {},
                            const std::vector<std::string>& launcher = {}) {
    char pattern[] = "/tmp/duv_emulator_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    const std::vector<std::string> emulator = {DUV_PYTHON,
                                               std::string(DUV_SOURCE_DIR) + "/tests/peers/receiver_emulator.py",
                                               "--port-file",
                                               (dir_ / "port").string(),
                                               "--log",
                                               log_path().string()};
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), emulator.begin(), emulator.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Its output (the port line, any traceback) goes to a file beside the log.
    duv_test::ChildStreams streams;
    streams.output_file = dir_ / "output.txt";
    pid_ = duv_test::spawn_child(argv, streams);
    if (pid_ > 0) port_ = wait_for_port();
  }
  ~ReceiverEmulator() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  ReceiverEmulator(const ReceiverEmulator&) = delete;
  ReceiverEmulator& operator=(const ReceiverEmulator&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] std::filesystem::path log_path() const { return dir_ / "events.jsonl"; }

  // Every recorded JSON line that contains all the given fragments.
  [[nodiscard]] std::vector<std::string> events(const std::vector<std::string>& fragments) const {
    std::ifstream in(log_path());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const auto& f : fragments) all = all && line.find(f) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }
  // Waits (bounded) until a line with all fragments has been recorded.
  [[nodiscard]] std::vector<std::string> wait_events(const std::vector<std::string>& fragments,
                                                     size_t count = 1) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto found = events(fragments);
      if (found.size() >= count || std::chrono::steady_clock::now() > end) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  uint16_t wait_for_port() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(dir_ / "port");
      unsigned port = 0;
      if (in >> port && port > 0 && port < 65536) return static_cast<uint16_t>(port);
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The string value of `"key": "..."` in one recorded JSON line; empty when absent.
inline std::string json_text_field(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\": \"";
  const size_t start = line.find(marker);
  if (start == std::string::npos) return {};
  const size_t begin = start + marker.size();
  return line.substr(begin, line.find('"', begin) - begin);
}

// The bytes of a `"key": "<hex digits>"` field; empty when absent.
inline std::vector<uint8_t> json_hex_field(const std::string& line, const std::string& key) {
  return duv_test::bytes_from_hex(json_text_field(line, key));
}
