// A test's own X server: it does not reset when its last client leaves, so a
// connection still in its handshake then is answered and what that client
// left on the server stays; and it never takes a display number whose lock or
// socket file exists, on the host or from a network namespace of its own (where
// every abstract socket name is free), and leaves those files as they were.
#include "support/own_x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// A connection to the display's socket file that has sent nothing yet: to the
// server, a client in its handshake. -1 when it could not connect.
int connect_without_handshake(int number) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = duv_test::x_socket_file(number).string();
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Ends the handshake of `fd` (no authorisation) and returns the first byte of
// the server's answer: 1 when the server accepts the client; -1 when the
// connection was closed or nothing came within 20 s.
int finish_handshake(int fd) {
  // Little-endian, protocol 11.0, no authorisation name or data.
  const std::array<uint8_t, 12> setup{'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (send(fd, setup.data(), setup.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(setup.size())) return -1;
  pollfd answer{fd, POLLIN, 0};
  uint8_t status = 0;
  if (poll(&answer, 1, 20000) != 1 || recv(fd, &status, 1, 0) != 1) return -1;
  return status;
}

int display_number(const std::string& name) { return name.size() > 1 ? std::atoi(name.c_str() + 1) : -1; }

TEST(OwnXServer, AClientInItsHandshakeWhenTheLastClientLeavesIsAnsweredAndWhatThatClientLeftStays) {
  const duv_test::ScopedTempCwd cwd;
  const duv_test::OwnXServer server(cwd.path() / "xvfb.log");
  ASSERT_FALSE(server.name().empty()) << duv_test::read_file_text(cwd.path() / "xvfb.log");
  const duv_test::ScopedEnv display("DISPLAY", server.name().c_str());
  const int waiting = connect_without_handshake(display_number(server.name()));
  ASSERT_GE(waiting, 0) << std::strerror(errno);

  // The server's only running client sets a property on the root window and leaves.
  const duv_test::ChildResult set =
      duv_test::run_child({"xprop", "-root", "-f", "DUV_LEFT_BY_CLIENT", "8s", "-set", "DUV_LEFT_BY_CLIENT", "kept"}, 20s);
  ASSERT_EQ(set.exit_code, 0) << set.stderr_text;
  // A reset would follow the last client's exit within milliseconds and close
  // the waiting connection; a second gives it time to show.
  pollfd closed{waiting, POLLIN, 0};
  EXPECT_EQ(poll(&closed, 1, 1000), 0) << "the connection in its handshake was closed when the last client left";

  EXPECT_EQ(finish_handshake(waiting), 1);
  close(waiting);
  const duv_test::ChildResult read = duv_test::run_child({"xprop", "-root", "DUV_LEFT_BY_CLIENT"}, 20s);
  EXPECT_EQ(read.stdout_text, "DUV_LEFT_BY_CLIENT(STRING) = \"kept\"\n") << read.stderr_text;
}

// What a display number's file was before the server started, to be found
// unchanged after it ended.
struct FileState {
  bool present = false;
  ino_t inode = 0;
  timespec changed{};
  std::string text;
};

FileState file_state(const std::filesystem::path& path) {
  FileState state;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return state;
  state.present = true;
  state.inode = st.st_ino;
  state.changed = st.st_ctim;
  if (S_ISREG(st.st_mode)) state.text = duv_test::read_file_text(path);
  return state;
}

bool same(const FileState& a, const FileState& b) {
  return a.present == b.present && a.inode == b.inode && a.changed.tv_sec == b.changed.tv_sec &&
         a.changed.tv_nsec == b.changed.tv_nsec && a.text == b.text;
}

// A lock file as a running server writes it (this process's id).
bool place_lock(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0) return false;
  const std::string text = std::string(10 - std::to_string(getpid()).size(), ' ') + std::to_string(getpid()) + "\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// A socket file as a server's listener leaves it (bound, not listening).
bool place_socket(const std::filesystem::path& path) {
  std::error_code ignored;
  if (!std::filesystem::exists(path.parent_path())) {
    std::filesystem::create_directory(path.parent_path(), ignored);
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit,
                                 ignored);
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

struct TakenNumberCase {
  const char* name;
  bool lock;
  bool socket;
};

// The lowest number with neither file on which the case's files could be
// placed, or -1. The number is held meanwhile by a lock taken as a server
// takes it, so a server another test program starts at the same moment never
// takes it, nor binds its socket over the one placed here; the lock stays only
// where the case has one.
int place_case_files(const TakenNumberCase& c) {
  for (int number = 0; number < 1000; ++number) {
    const std::filesystem::path lock = duv_test::x_lock_file(number), socket = duv_test::x_socket_file(number);
    if (file_state(lock).present || file_state(socket).present || !place_lock(lock)) continue;
    std::error_code ignored;
    if (file_state(socket).present || (c.socket && !place_socket(socket))) {
      std::filesystem::remove(lock, ignored);
      continue;
    }
    if (!c.lock) std::filesystem::remove(lock, ignored);
    return number;
  }
  return -1;
}

// For each case: the fixture's files go on the lowest number that has
// neither, the one a server would otherwise take; the server takes another,
// and the files are as they were once it has ended.
void expect_numbers_with_files_left_alone() {
  const std::vector<TakenNumberCase> cases{
      {"lock file only", true, false}, {"socket file only", false, true}, {"lock and socket files", true, true}};
  for (const TakenNumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    const duv_test::ScopedTempCwd cwd;
    const int number = place_case_files(c);
    ASSERT_GE(number, 0) << std::strerror(errno);
    const FileState lock_before = file_state(duv_test::x_lock_file(number));
    const FileState socket_before = file_state(duv_test::x_socket_file(number));
    std::string taken;
    {
      const duv_test::OwnXServer server(cwd.path() / "xvfb.log");
      taken = server.name();
      EXPECT_FALSE(taken.empty()) << duv_test::read_file_text(cwd.path() / "xvfb.log");
    }
    EXPECT_NE(taken, ":" + std::to_string(number));
    EXPECT_TRUE(same(file_state(duv_test::x_lock_file(number)), lock_before)) << "the lock file was touched";
    EXPECT_TRUE(same(file_state(duv_test::x_socket_file(number)), socket_before)) << "the socket file was touched";
    std::error_code ignored;
    if (c.lock) std::filesystem::remove(duv_test::x_lock_file(number), ignored);
    if (c.socket) std::filesystem::remove(duv_test::x_socket_file(number), ignored);
  }
}

TEST(OwnXServer, NeverTakesADisplayNumberWhoseLockOrSocketFileExists) { expect_numbers_with_files_left_alone(); }

// The same from a user, network and mount namespace of its own, as a window
// test that needs its own network starts its server: the test runs itself
// there with the marker below set.
constexpr const char* kInNamespace = "DUV_TEST_OWN_X_SERVER_IN_NAMESPACE";

TEST(OwnXServer, NeverTakesADisplayNumberWhoseLockOrSocketFileExistsFromAFreshNetworkNamespace) {
  if (std::getenv(kInNamespace) != nullptr) {
    expect_numbers_with_files_left_alone();
    return;
  }
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const duv_test::ScopedEnv marker(kInNamespace, "1");
  const duv_test::ChildResult run = duv_test::run_child(
      {"unshare", "--user", "--map-root-user", "--net", "--mount", "--", self.string(),
       "--gtest_filter=OwnXServer.NeverTakesADisplayNumberWhoseLockOrSocketFileExistsFromAFreshNetworkNamespace"},
      120s);
  EXPECT_EQ(run.exit_code, 0) << run.deadline_note << run.stdout_text << run.stderr_text;
  EXPECT_NE(run.stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << run.stdout_text;
}

}  // namespace
