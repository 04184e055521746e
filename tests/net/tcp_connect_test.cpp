/*
 * Exercises the TCP connect, probe, keep-alive and liveness helpers against real sockets, so that
 * the kernel itself accepts, refuses, ignores or resets the connection. A listener completes
 * connects without an accept call, a bound but silent port refuses them, and a listener with a
 * full accept queue leaves them unanswered. The connect tests check a detail text, a separate
 * error in Winsock numbering (10061 refused, 10060 timed out) and the state the socket is left in.
 * Output variables often start from odd values such as 12345, which tells a value that was written
 * from one left alone.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <net/if.h>

#include "net/tcp_connect.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// A loopback TCP listener on an ephemeral port; never accepts by itself.
struct LoopbackListener {
  // The member family must be set before the body runs, because loopback() and length_of() read
  // it. The expectations record a failure but do not stop construction.
  explicit LoopbackListener(int family = AF_INET, int backlog = 8) : family(family) {
    sock = socket(family, SOCK_STREAM, 0);
    sockaddr_storage storage = loopback(0);
    socklen_t length = sizeof(storage);
    EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&storage), length_of()), 0);
    EXPECT_EQ(listen(sock, backlog), 0);
    // Binding to port 0 let the kernel choose a port; getsockname overwrites the storage with the
    // real address, and the port is read from that.
    EXPECT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&storage), &length), 0);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  // Owns sock, so pass the listener by reference: a copy would close the same descriptor number a
  // second time.
  ~LoopbackListener() { close(sock); }
  sockaddr_storage loopback(uint16_t target_port) const {
    sockaddr_storage storage{};
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(target_port);
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(target_port);
      v6->sin6_addr = in6addr_loopback;
    }
    return storage;
  }
  // The exact size for the family, since sockaddr_storage is larger than either address type.
  socklen_t length_of() const { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
  int family;
  int sock = -1;
  uint16_t port = 0;
};

// A port on loopback that nobody listens on: bound, never listening.
struct ClosedPort {
  // Borrows a listener only to learn a free port, then puts a bound socket that never listens in
  // its place. Holding the port keeps others from listening on it, so a connect there is refused.
  // The new socket goes into holder.sock, where the holder's destructor closes it.
  ClosedPort() : holder(AF_INET, 1) {
    close(holder.sock);
    holder.sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage storage = holder.loopback(holder.port);
    EXPECT_EQ(bind(holder.sock, reinterpret_cast<sockaddr*>(&storage), holder.length_of()), 0);
  }
  LoopbackListener holder;
};

// For a bad descriptor F_GETFL gives -1, which has the O_NONBLOCK bit set, so the answer is false
// and a test expecting a blocking socket fails.
bool is_blocking(int sock) { return (fcntl(sock, F_GETFL) & O_NONBLOCK) == 0; }

// A failed getsockopt leaves -1, which matches none of the values the tests expect.
int int_option(int sock, int level, int name) {
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(getsockopt(sock, level, name, &value, &length), 0);
  return value;
}

// The bound passed is 0, yet the detail names 1500: the number is the bound in force, not the time
// taken. The values "stale" and -1 prove that a success overwrites both outputs. A loopback
// connect may finish at once or while being waited for, hence two accepted texts.
TEST(ConnectWithTimeout, AcceptedConnectReportsTheBoundNotTheElapsedTime) {
  for (int family : {AF_INET, AF_INET6}) {
    LoopbackListener listener(family);
    const int sock = socket(family, SOCK_STREAM, 0);
    sockaddr_storage target = listener.loopback(listener.port);
    std::string detail = "stale";
    int error = -1;
    ASSERT_TRUE(
        connect_with_timeout(sock, reinterpret_cast<sockaddr*>(&target), listener.length_of(), 0, detail, error));
    EXPECT_TRUE(detail == "connect_completed_within_ms=1500" || detail == "connect_immediate_ok") << detail;
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(is_blocking(sock));
    close(sock);
  }
}

// The error comes out as a number beside the detail: callers decide by it,
// never by reading the detail's text.
TEST(ConnectWithTimeout, RefusedConnectFailsWithWinsockNumberAndLeavesSocketOpen) {
  ClosedPort closed;
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage target = closed.holder.loopback(closed.holder.port);
  std::string detail;
  int error = 0;
  EXPECT_FALSE(
      connect_with_timeout(sock, reinterpret_cast<sockaddr*>(&target), sizeof(sockaddr_in), 2000, detail, error));
  // The refusal may come from the connect call itself or from the later SO_ERROR read; the number
  // is 10061 on both paths.
  EXPECT_TRUE(detail == "connect_failed_so_error=10061" || detail == "connect_immediate_failed wsa=10061") << detail;
  EXPECT_EQ(error, 10061);
  EXPECT_TRUE(is_blocking(sock));
  // F_GETFD succeeds only on an open descriptor, so closing after a failure is still the caller's
  // job.
  EXPECT_NE(fcntl(sock, F_GETFD), -1);
  close(sock);
}

// Connects to a never-accepting listener until one connect runs into the
// 150 ms bound: the kernel drops SYNs once the accept queue is full. Returns
// that last connect's detail; the sockets are left in `clients`.
std::string fill_accept_queue(const LoopbackListener& listener, std::vector<int>& clients, int& error) {
  sockaddr_storage target = listener.loopback(listener.port);
  std::string detail;
  // The cap of 64 ends the loop if no connect ever times out. The detail returned is then a
  // different text, and the caller's comparison fails.
  for (int attempt = 0; attempt < 64 && detail != "connect_timeout_ms=150"; ++attempt) {
    // Stored before the connect, so the caller also closes the socket that timed out and finds it
    // as clients.back().
    clients.push_back(socket(AF_INET, SOCK_STREAM, 0));
    (void)connect_with_timeout(clients.back(), reinterpret_cast<sockaddr*>(&target), sizeof(sockaddr_in), 150, detail,
                               error);
  }
  return detail;
}
std::string fill_accept_queue(const LoopbackListener& listener, std::vector<int>& clients) {
  int error = 0;
  return fill_accept_queue(listener, clients, error);
}

TEST(ConnectWithTimeout, FullAcceptQueueTimesOutAfterTheBound) {
  // Backlog 0 makes the accept queue as small as it can be, so few connects are needed to fill it.
  LoopbackListener listener(AF_INET, 0);
  std::vector<int> clients;
  int error = 0;
  EXPECT_EQ(fill_accept_queue(listener, clients, error), "connect_timeout_ms=150");
  EXPECT_EQ(error, 10060) << "the bound running out reads as timed out";
  // The last client is the one that timed out; blocking mode has to come back on this path too.
  EXPECT_TRUE(is_blocking(clients.back()));
  for (int sock : clients) close(sock);
}

TEST(ConnectWithTimeout, InvalidArgumentIsAFailureNotAPendingConnect) {
  // A socket that never connected must not be reported as connected.
  LoopbackListener listener;
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage target = listener.loopback(listener.port);
  std::string detail;
  int error = 0;
  // A length one byte short of sockaddr_in makes the kernel reject the call with EINVAL, reported
  // as 10022, although a listener is waiting at that address.
  EXPECT_FALSE(
      connect_with_timeout(sock, reinterpret_cast<sockaddr*>(&target), sizeof(sockaddr_in) - 1, 500, detail, error));
  EXPECT_EQ(detail, "connect_immediate_failed wsa=10022");
  EXPECT_EQ(error, 10022);
  EXPECT_TRUE(is_blocking(sock));
  close(sock);
}

TEST(ConnectTcpEndpoint, UnansweredConnectEndsAtItsBound) {
  LoopbackListener listener(AF_INET, 0);
  std::vector<int> clients;
  // The queue has to be full first, otherwise the connect below would succeed; hence an assertion
  // that ends the test.
  ASSERT_EQ(fill_accept_queue(listener, clients), "connect_timeout_ms=150");
  int sock = 12345;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(connect_tcp_endpoint("127.0.0.1", listener.port, sock, 200));
  // Two seconds is loose on purpose: it leaves a slow machine room over the 200 ms bound and still
  // catches a connect that ignores it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(sock, -1);
  for (int client : clients) close(client);
}

// A pipe end is an open descriptor but no socket, so connect fails with ENOTSOCK, reported as
// 10038. The target's zero port and address play no part.
TEST(ConnectWithTimeout, NotASocketFailsAtOnce) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  std::string detail;
  int error = 0;
  EXPECT_FALSE(
      connect_with_timeout(pipe_ends[0], reinterpret_cast<sockaddr*>(&target), sizeof(target), 100, detail, error));
  EXPECT_EQ(detail, "connect_immediate_failed wsa=10038");
  EXPECT_EQ(error, 10038);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

TEST(ConnectTcpEndpoint, ConnectsWithKeepAliveAndRejectsNamesWithoutASocket) {
  for (int family : {AF_INET, AF_INET6}) {
    LoopbackListener listener(family);
    int sock = 12345;
    ASSERT_TRUE(connect_tcp_endpoint(family == AF_INET ? "127.0.0.1" : "[::1]", listener.port, sock));
    EXPECT_EQ(int_option(sock, SOL_SOCKET, SO_KEEPALIVE), 1);
    // Linux counts these two options in seconds, so 1 matches the idle_ms=1000 and
    // interval_ms=1000 in the keep-alive detail text.
    EXPECT_EQ(int_option(sock, IPPROTO_TCP, TCP_KEEPIDLE), 1);
    EXPECT_EQ(int_option(sock, IPPROTO_TCP, TCP_KEEPINTVL), 1);
    close(sock);
  }
  // Text that is no numeric address is turned down before the output is written, so 12345
  // survives; a refused connect does write it, leaving -1.
  int untouched = 12345;
  EXPECT_FALSE(connect_tcp_endpoint("receiver.local", 7000, untouched));
  EXPECT_FALSE(connect_tcp_endpoint("", 7000, untouched));
  EXPECT_EQ(untouched, 12345);
  ClosedPort closed;
  int refused = 12345;
  EXPECT_FALSE(connect_tcp_endpoint("127.0.0.1", closed.holder.port, refused));
  EXPECT_EQ(refused, -1);
}

TEST(ProbeTcpPort, TrueOnlyForAListener) {
  LoopbackListener listener;
  ClosedPort closed;
  EXPECT_TRUE(probe_tcp_port("127.0.0.1", listener.port, 180));
  EXPECT_FALSE(probe_tcp_port("127.0.0.1", closed.holder.port, 180));
  EXPECT_FALSE(probe_tcp_port("not-an-address", listener.port, 180));
  // The listener is bound to the IPv4 loopback address only, so it does not answer at ::1.
  EXPECT_FALSE(probe_tcp_port("::1", listener.port, 180));
}

// The value -1 is caught before any system call and gets a text without a number; the pipe end
// gets past that check and fails in setsockopt. The last socket shows that no connection is needed
// to set the options.
TEST(EnableTcpKeepalive, InvalidAndNonSocketHandles) {
  std::string detail;
  EXPECT_FALSE(enable_tcp_keepalive(-1, detail));
  EXPECT_EQ(detail, "invalid_socket");
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  EXPECT_FALSE(enable_tcp_keepalive(pipe_ends[0], detail));
  EXPECT_EQ(detail, "SO_KEEPALIVE failed wsa=10038");
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_TRUE(enable_tcp_keepalive(sock, detail));
  EXPECT_EQ(detail, "SO_KEEPALIVE enabled; SIO_KEEPALIVE_VALS idle_ms=1000 interval_ms=1000");
  close(sock);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

TEST(CheckSocketAlive, LiveThenPeerResetThenDead) {
  LoopbackListener listener;
  int sock = -1;
  ASSERT_TRUE(connect_tcp_endpoint("127.0.0.1", listener.port, sock));
  std::string detail;
  EXPECT_TRUE(check_socket_alive(sock, detail));
  EXPECT_EQ(detail, "alive so_error=0 zero_byte_send=ok");

  const int peer = accept(listener.sock, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // Linger switched on with a time of zero makes close drop the connection with a reset instead of
  // an orderly end.
  const linger abortive{1, 0};
  ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive)), 0);
  close(peer);  // sends a reset
  // The reset has to reach the client before the check. Poll reports POLLERR and POLLHUP without
  // being asked and does not consume the pending error, so the check below still finds it.
  ASSERT_TRUE(duv_test::wait_until(
      [&] {
        pollfd entry{sock, POLLIN, 0};
        return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLERR | POLLHUP)) != 0;
      },
      2000ms));
  EXPECT_FALSE(check_socket_alive(sock, detail));
  EXPECT_EQ(detail, "SO_ERROR=10054");
  // Reading SO_ERROR clears it. The second check therefore sees no pending error and learns of the
  // dead connection only from the zero-byte send.
  EXPECT_FALSE(check_socket_alive(sock, detail));
  EXPECT_EQ(detail, "zero_byte_send_failed wsa=10054");
  close(sock);

  EXPECT_FALSE(check_socket_alive(-1, detail));
  EXPECT_EQ(detail, "invalid_socket");
}

TEST(CloseSocketIfValid, ClosesNonNegativeOnly) {
  close_socket_if_valid(-1);
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  close_socket_if_valid(sock);
  // No descriptor is opened in between, so the number cannot have been reused and -1 means it was
  // closed.
  EXPECT_EQ(fcntl(sock, F_GETFD), -1);
}

}  // namespace

namespace {

TEST(ConnectTcpEndpoint, LinkLocalTextConnectsWithItsZone) {
  // Failures travel back as text in the report, which must end up empty; output returned by the ip
  // commands counts as a failure too.
  const NamespaceRun run = run_in_network_namespace(
      [] {
        std::string report = run_ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
        // With nodad the address is usable at once instead of staying tentative during duplicate
        // address detection.
        report += run_ip({"addr", "add", "fe80::1/64", "dev", "v0", "nodad"});
        report += run_ip({"link", "set", "v0", "up"});
        // A veth end has carrier only while its peer is up as well.
        report += run_ip({"link", "set", "v1", "up"});
        const int listener = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        socklen_t any_length = sizeof(any);
        if (bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&any), &any_length) != 0) {
          return report + "FAIL: listener";
        }
        const uint16_t port = ntohs(any.sin6_port);
        int sock = -1;
        // The zone is written as the interface's index number, giving text such as fe80::1%3.
        const std::string text = "fe80::1%" + std::to_string(if_nametoindex("v0"));
        if (!connect_tcp_endpoint(text, port, sock)) return report + "FAIL: connect to " + text;
        sockaddr_in6 peer{};
        socklen_t length = sizeof(peer);
        getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length);
        if (peer.sin6_scope_id != if_nametoindex("v0")) report += "FAIL: zone " + std::to_string(peer.sin6_scope_id);
        close(sock);
        // A link-local address does not say which interface it belongs to, so without a zone the
        // connect has to fail.
        int unscoped = -1;
        if (connect_tcp_endpoint("fe80::1", port, unscoped)) report += "FAIL: connected without a zone";
        close(listener);
        return report;
      },
      20000ms);
  EXPECT_TRUE(run.created) << run.report;
  EXPECT_EQ(run.report, "");
}

}  // namespace
