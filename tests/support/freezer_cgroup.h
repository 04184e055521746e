#pragma once
// The cgroup v1 freezer as the tests that freeze a process of their own use
// it: a group's control files and the group this process came from.
#include <fstream>
#include <string>

namespace duv_test {

inline constexpr const char* kFreezerRoot = "/sys/fs/cgroup/freezer";

// Writes one of a group's control files; false where the kernel refused it.
inline bool write_cgroup_file(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return static_cast<bool>(file);
}

// The freezer group this process is in, relative to the root ("/" there):
// a run under with_host_stalls has one of its own.
inline std::string own_freezer_group() {
  std::string group = "/";
  std::ifstream cgroups("/proc/self/cgroup");
  for (std::string line; std::getline(cgroups, line);) {
    if (const size_t at = line.find(":freezer:"); at != std::string::npos) group = line.substr(at + 9);
  }
  return group;
}

}  // namespace duv_test
