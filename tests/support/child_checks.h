#pragma once
// Checks made inside a forked namespace child, where GoogleTest assertions
// would be lost: each failed check adds a "FAIL: " line to the report text,
// and standard output or error can be captured into a text.
#include <string>

struct ChildChecks {
  std::string report;
  void check(bool condition, const std::string& what) {
    if (!condition) report += "FAIL: " + what + "\n";
  }
  void contains(const std::string& text, const std::string& part, const std::string& where) {
    check(text.find(part) != std::string::npos, where + " lacks \"" + part + "\"");
  }
  void note(const std::string& line) { report += line + "\n"; }
};

// Captures one file descriptor (1 or 2) into a temporary file for its scope.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  // Restores the descriptor and returns what was written meanwhile.
  std::string finish();

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
};
