/*
 * Starts child processes for tests, collects their output and exit codes, and holds changes to the
 * working directory and environment for a scope. Programs go through spawn_child: run_child adds
 * two pipes and a deadline, BackgroundChild a log file and a later stop. run_forked instead forks
 * this process and takes a text back over a pipe. Both the directory and the environment belong to
 * the whole process, so nested scopes must end in reverse order to put back the right values.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/starvation_report.h"

extern char** environ;

namespace duv_test {

std::vector<uint8_t> bytes_from_hex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    uint8_t byte = 0;
    const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    // from_chars also succeeds on a single digit, so the end is checked too: "0aFf1g" gives 0a and
    // ff, then stops at "1g", where only the 1 was read.
    if (error != std::errc{} || end != hex.data() + i + 2) break;
    bytes.push_back(byte);
  }
  return bytes;
}

ScopedTempCwd::ScopedTempCwd() : previous_(std::filesystem::current_path()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "duv-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer, and the
  // pattern is the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  std::filesystem::current_path(dir_);
}

ScopedTempCwd::~ScopedTempCwd() {
  // Errors go into a code that is ignored, since an exception must not leave a destructor. The
  // process leaves the directory before it is removed, and the owner's rights are added back
  // because a test may have taken them away, which would keep remove_all from listing or emptying
  // it.
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(dir_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied, as setenv or unsetenv may invalidate the pointer from getenv. The
  // flag tells a variable that was set but empty from one that was not set.
  if (const char* old = std::getenv(name)) {
    had_value_ = true;
    old_value_ = old;
  }
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    setenv(name_.c_str(), old_value_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look counts a condition that came true during the final sleep, and gives a deadline of
  // zero one check; run_child relies on this when no time is left.
  return condition();
}

std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

namespace {

// Makes a single read and appends nothing at end of file or on an error; run_child takes a text
// that did not grow as the end of that stream.
void drain(int fd, std::string& into) {
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) into.append(buffer, static_cast<size_t>(n));
}


// A pipe may accept only part of the text, so the rest is offered again; on an error the remainder
// is dropped.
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
    // The time left is cut to whole milliseconds, so 0.9 ms counts as passed. The text read so far
    // is still returned.
    if (left.count() <= 0) return timed_out = true, text;
    pollfd entry{fd, POLLIN, 0};
    // Neither a timeout nor an interrupted poll ends the loop here: the next round works out the
    // time left and decides.
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

// The file actions run in the child in the order they are added, so a later one for the same
// descriptor wins: stdin_fd over /dev/null, stdout_fd over output_file. The argument vector must
// hold at least the program's name.
pid_t spawn_child(const std::vector<std::string>& argv, const ChildStreams& streams,
                  const std::vector<std::string>& env) {
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which stay alive until the spawn returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.stdin_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (streams.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, streams.stdin_fd, 0);
  if (!streams.output_file.empty()) {
    const int mode = O_WRONLY | O_CREAT | (streams.append_output ? O_APPEND : O_TRUNC);
    posix_spawn_file_actions_addopen(&actions, 1, streams.output_file.c_str(), mode, 0600);
  }
  if (streams.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, streams.stdout_fd, 1);
  // Copies descriptor 1 only after it was redirected above; earlier, standard error would go to
  // this process's output instead.
  if (streams.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, streams.stderr_fd, 2);
  else if (streams.stderr_to_stdout) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (streams.pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, streams.pass_fd, 3);
  // Comes after the open, so a relative output_file is found from this process's directory and not
  // from cwd.
  if (!streams.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, streams.cwd.c_str());
  pid_t pid = -1;
  // posix_spawnp returns an error number and may leave the pid undefined, hence the reset to -1.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.empty() ? environ : envp.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

ForkedRun run_forked(const std::function<std::string()>& setup, const std::function<std::string()>& body,
                     std::chrono::milliseconds deadline) {
  ForkedRun run;
  int report_pipe[2];
  if (pipe2(report_pipe, O_CLOEXEC) != 0) return run.report = "pipe failed", run;
  const pid_t pid = fork();
  if (pid == 0) {
    close(report_pipe[0]);
    const std::string problem = setup();
    if (!problem.empty()) {
      write_all(report_pipe[1], "SETUP: " + problem);
      _exit(3);
    }
    write_all(report_pipe[1], body());
    // _exit skips the exit handlers and the flush of stdio buffers copied from the parent, which
    // would otherwise run or print twice.
    _exit(0);
  }
  // End of file comes only when every write end is closed, so the parent's copy must go before it
  // reads.
  close(report_pipe[1]);
  if (pid < 0) return close(report_pipe[0]), run.report = "fork failed", run;
  bool timed_out = false;
  run.report = read_until_eof(report_pipe[0], std::chrono::steady_clock::now() + deadline, timed_out);
  close(report_pipe[0]);
  if (timed_out) {
    kill(pid, SIGKILL);
    run.report += "\nforked child passed its deadline; " + host_load_text();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Exit code 3 is reserved for a failed setup, so a body must not end the process with it. A
  // child killed at the deadline gives 128 + 9 = 137 and counts as created.
  run.created = run.exit_code != 3;
  return run;
}

ChildResult run_child(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
  ChildResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  ChildStreams streams;
  streams.stdout_fd = out_pipe[1];
  streams.stderr_fd = err_pipe[1];
  const pid_t pid = spawn_child(argv, streams);
  // While these copies stayed open, the pipes would not reach end of file after the child ended.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  bool killed = false;
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    // Both pipes are watched together: a child blocked on a full one would never finish if only
    // the other were read.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up sets revents as well, so the closing of a stream is noticed by the empty read
      // that follows.
      if (fds[i].revents == 0) continue;
      std::string& sink = i == 0 ? result.stdout_text : result.stderr_text;
      const size_t before = sink.size();
      drain(fds[i].fd, sink);
      if (sink.size() == before) (i == 0 ? out_open : err_open) = false;
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  // A child may close its output and still run: the deadline holds for its end too.
  int status = 0;
  // The time left is clamped at zero, which leaves one check. The child is not reaped before
  // waitpid returns its pid, so the pid still belongs to it when the kill below is sent.
  const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
  if (!ended) {
    kill(pid, SIGKILL);
    killed = true;
    waitpid(pid, &status, 0);
  }
  if (killed) {
    result.deadline_note = argv[0] + " killed at its " + std::to_string(deadline.count()) + " ms deadline; " +
                           host_load_text();
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Whole names are compared, so an extra "PATH=/x" leaves an entry such as "PATHS=/y" in place.
    const bool replaced = std::any_of(extra.begin(), extra.end(),
                                      [&](const std::string& x) { return name_of(x) == name_of(entry); });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

BackgroundChild::BackgroundChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 const std::filesystem::path& output, const std::filesystem::path& cwd, int pass_fd) {
  ChildStreams streams;
  streams.stdin_null = true;
  streams.output_file = output;
  streams.append_output = true;
  streams.pass_fd = pass_fd;
  streams.cwd = cwd;
  pid_ = spawn_child(argv, streams, env);
}

int BackgroundChild::wait_exit(std::chrono::milliseconds deadline) {
  // Once reaped, the pid may be given to another process, so it is dropped and later calls return
  // the stored code.
  if (pid_ <= 0) return exit_code_;
  int status = 0;
  if (wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, deadline)) {
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return exit_code_;
}

void BackgroundChild::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // A child that ends on SIGTERM gives 128 + 15 = 143, and one that handles it gives its own code;
  // both are at least 0 and mean it is already reaped.
  if (wait_exit(std::chrono::seconds(5)) >= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace duv_test
