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
  out.close();
  return static_cast<bool>(out);
}

std::string enter_namespaces(uid_t uid, gid_t gid) {
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWUSER|CLONE_NEWNET) failed: ") + std::strerror(errno);
  }
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return "writing the namespace id maps failed";
  }
  return run_ip({"link", "set", "lo", "up"});
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string read_until_eof(int fd, std::chrono::steady_clock::time_point deadline, bool& timed_out) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return timed_out = true, text;
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

NamespaceRun run_in_network_namespace(const std::function<std::string()>& body, std::chrono::milliseconds deadline) {
  NamespaceRun run;
  int report_pipe[2];
  if (pipe2(report_pipe, O_CLOEXEC) != 0) return run.report = "pipe failed", run;
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(report_pipe[0]);
    const std::string setup = enter_namespaces(uid, gid);
    if (!setup.empty()) {
      write_all(report_pipe[1], "NAMESPACE: " + setup);
      _exit(3);
    }
    write_all(report_pipe[1], body());
    _exit(0);
  }
  close(report_pipe[1]);
  if (pid < 0) return close(report_pipe[0]), run.report = "fork failed", run;
  bool timed_out = false;
  run.report = read_until_eof(report_pipe[0], std::chrono::steady_clock::now() + deadline, timed_out);
  close(report_pipe[0]);
  if (timed_out) {
    kill(pid, SIGKILL);
    run.report += "\nnamespace child passed its deadline";
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.created = run.exit_code != 3;
  return run;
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
