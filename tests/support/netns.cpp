/*
 * Forks a child into fresh user and network namespaces, where the caller is mapped to root and
 * loopback is up, to run a test body. Helpers configure that network through ip and sysctl files,
 * and failures come back as text.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Absolute: a user's PATH on Debian does not hold the sbin folders.
constexpr const char* kIpProgram = "/sbin/ip";

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // Closing flushes the buffered text, so a write the kernel refuses shows in the stream state
  // tested next.
  out.close();
  return static_cast<bool>(out);
}

std::string enter_namespaces(uid_t uid, gid_t gid) {
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWUSER|CLONE_NEWNET) failed: ") + std::strerror(errno);
  }
  // An unprivileged process may write gid_map only after setgroups is denied, so the order
  // matters. Each map covers one id: for uid 1000 the line is "0 1000 1", which makes it 0 inside.
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return "writing the namespace id maps failed";
  }
  // A new network namespace starts with loopback down.
  return run_ip({"link", "set", "lo", "up"});
}

}  // namespace

NamespaceRun run_in_network_namespace(const std::function<std::string()>& body, std::chrono::milliseconds deadline) {
  // Read before unshare: inside the new namespace, an unmapped process sees the overflow id
  // instead of its own.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  return duv_test::run_forked([uid, gid] { return enter_namespaces(uid, gid); }, body, deadline);
}

std::string run_ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kIpProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = duv_test::run_child(argv, 10000ms);
  if (result.exit_code == 0) return {};
  std::string text = "ip";
  for (const auto& arg : args) text += " " + arg;
  return text + ": " + result.stderr_text + "\n";
}

std::string run_ip_in(int pid, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"nsenter", "-t", std::to_string(pid), "-n", kIpProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = duv_test::run_child(argv, 10000ms);
  if (result.exit_code == 0) return {};
  std::string text = "nsenter ip";
  for (const auto& arg : args) text += " " + arg;
  return text + ": " + result.stderr_text + "\n";
}

std::string write_sysctl(const std::string& path, const std::string& value) {
  return write_file(path.c_str(), value) ? std::string() : "cannot write " + path + "\n";
}
