#pragma once
// This process's resident memory, as the kernel counts it.
#include <cstdlib>
#include <fstream>
#include <string>

inline double resident_memory_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}
