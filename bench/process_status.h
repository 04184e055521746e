#pragma once
// A field of this process's /proc/self/status in kB ("VmRSS", "VmHWM"); -1
// when the field is missing. For the measurement tools.
#include <cstdlib>
#include <fstream>
#include <string>

inline long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}
