/*
 * Opens TCP connections with a time limit and checks on open ones. connect_with_timeout does the
 * core work: it makes the socket non-blocking, starts the connect, waits for writability and reads
 * SO_ERROR for the outcome. connect_tcp_endpoint wraps it with address parsing, socket creation
 * and keep-alive, and closes the socket on failure. probe_tcp_port runs a shorter variant of the
 * same steps on a throwaway IPv4 socket.
 */
#include "net/tcp_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>

#include "net/endpoint.h"
#include "platform/socket_api.h"
#include "platform/socket_errors.h"

namespace {

constexpr int32_t kDefaultConnectTimeoutMs = 1500;
// In whole seconds, the unit of the TCP options; the detail texts below spell it out as 1000 ms,
// so change them together.
constexpr int kKeepAliveSeconds = 1;

// Only these mean "still connecting" on a non-blocking socket; any other error,
// an invalid argument included, is a failed connect.
bool connect_pending(int error) { return error == kWsaWouldBlock || error == kWsaInProgress; }

// The common way out of connect_with_timeout: restores blocking mode and sets both outputs. The
// error code arrives by value, so it was read before the mode change could disturb the last socket
// error.
bool finish(int sock, std::string& detail, std::string text, int& error, int error_value) {
  set_socket_nonblocking(sock, false);
  detail = std::move(text);
  error = error_value;
  return error_value == 0;
}

// Socket address of an endpoint; false when its address text does not convert.
bool build_sockaddr(const NetworkEndpoint& endpoint, sockaddr_storage& storage, socklen_t& length) {
  // Zeroed first, so fields not set below, such as the IPv6 flow label, hold no leftover bytes.
  storage = {};
  if (endpoint.family == kFamilyIpv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(endpoint.port);
    // Selects the interface for a link-local address, which the address bytes alone do not tell.
    v6->sin6_scope_id = endpoint.scope_id;
    length = sizeof(sockaddr_in6);
    return inet_pton(AF_INET6, endpoint.address.c_str(), &v6->sin6_addr) == 1;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(endpoint.port);
  length = sizeof(sockaddr_in);
  return inet_pton(AF_INET, endpoint.address.c_str(), &v4->sin_addr) == 1;
}

}  // namespace

bool connect_with_timeout(int sock, const sockaddr* address, socklen_t length, int32_t timeout_ms,
                          std::string& detail, int& error) {
  detail.clear();
  const int32_t bound = timeout_ms > 0 ? timeout_ms : kDefaultConnectTimeoutMs;
  const std::string bound_text = std::to_string(bound);
  set_socket_nonblocking(sock, true);
  // A non-blocking connect may still finish at once; then there is nothing to wait for.
  if (connect(sock, address, length) == 0) return finish(sock, detail, "connect_immediate_ok", error, 0);
  const int immediate = last_socket_error();
  if (!connect_pending(immediate)) {
    return finish(sock, detail, "connect_immediate_failed wsa=" + std::to_string(immediate), error, immediate);
  }
  const int ready = wait_socket_writable(sock, bound);
  if (ready == 0) return finish(sock, detail, "connect_timeout_ms=" + bound_text, error, kWsaTimedOut);
  if (ready < 0) return finish(sock, detail, "select_failed_ms=" + bound_text, error, last_socket_error());
  // Writable means only that the attempt has ended, well or badly. SO_ERROR tells which, so a
  // refused connection is caught here and not by the wait.
  int pending = 0;
  if (!read_socket_pending_error(sock, pending)) {
    const int unreadable = last_socket_error();
    return finish(sock, detail, "getsockopt_so_error_failed wsa=" + std::to_string(unreadable), error, unreadable);
  }
  if (pending != 0) return finish(sock, detail, "connect_failed_so_error=" + std::to_string(pending), error, pending);
  return finish(sock, detail, "connect_completed_within_ms=" + bound_text, error, 0);
}

bool connect_tcp_endpoint(std::string_view address, uint16_t port, int& sock, int32_t timeout_ms) {
  // Parsing comes before sock is written, so text that is no address leaves the caller's variable
  // alone.
  const auto endpoint = make_endpoint(address, port, "");
  if (!endpoint.has_value()) return false;
  // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
  sock = socket(endpoint->family == kFamilyIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) {
    sock = kInvalidSocket;
    return false;
  }
  sockaddr_storage storage{};
  socklen_t length = 0;
  const int32_t family_bound = endpoint->family == kFamilyIpv6 ? kConnectBoundIpv6Ms : kConnectBoundIpv4Ms;
  std::string detail;
  int error = 0;
  // The order matters: the connect runs only once the address has been built. Both failures share
  // the cleanup, so the caller never receives a closed descriptor number.
  if (!build_sockaddr(*endpoint, storage, length) ||
      !connect_with_timeout(sock, reinterpret_cast<const sockaddr*>(&storage), length,
                            timeout_ms > 0 ? timeout_ms : family_bound, detail, error)) {
    close_socket(sock);
    sock = kInvalidSocket;
    return false;
  }
  (void)enable_tcp_keepalive(sock, detail);
  return true;
}

// The socket stays non-blocking because it is closed before returning; the caller learns only
// whether the connect went through. Text that is not IPv4 gives false.
bool probe_tcp_port(std::string_view address, uint16_t port, int32_t timeout_ms) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) return false;
  set_socket_nonblocking(sock, true);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  bool connected = false;
  if (inet_pton(AF_INET, std::string(address).c_str(), &target.sin_addr) == 1) {
    if (connect(sock, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0) {
      connected = true;
    } else if (connect_pending(last_socket_error()) && wait_socket_writable(sock, timeout_ms) > 0) {
      int pending = 0;
      // An unreadable SO_ERROR counts as connected, as the writable wake-up said.
      connected = !read_socket_pending_error(sock, pending) || pending == 0;
    }
  }
  close_socket(sock);
  return connected;
}

bool enable_tcp_keepalive(int sock, std::string& detail) {
  if (sock < 0) {
    detail = "invalid_socket";
    return false;
  }
  const int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
    detail = "SO_KEEPALIVE failed wsa=" + std::to_string(last_socket_error());
    return false;
  }
  const int seconds = kKeepAliveSeconds;
  // The option must already be on for these timings to matter. If setting one fails, keep-alive
  // still runs with whatever timing the socket has, so the result stays true and only the detail
  // tells.
  if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof(seconds)) != 0 ||
      setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof(seconds)) != 0) {
    detail = "SO_KEEPALIVE enabled; SIO_KEEPALIVE_VALS failed wsa=" + std::to_string(last_socket_error()) +
             " idle_ms=1000 interval_ms=1000";
    return true;
  }
  detail = "SO_KEEPALIVE enabled; SIO_KEEPALIVE_VALS idle_ms=1000 interval_ms=1000";
  return true;
}

// Asks the kernel what it already knows and sends nothing to the peer, so a peer that vanished
// silently passes until TCP itself notices.
bool check_socket_alive(int sock, std::string& detail, int& error) {
  error = 0;
  if (sock < 0) {
    detail = "invalid_socket";
    return false;
  }
  int pending = 0;
  if (!read_socket_pending_error(sock, pending)) {
    error = last_socket_error();
    detail = "getsockopt(SO_ERROR) failed wsa=" + std::to_string(error);
    return false;
  }
  // Reading SO_ERROR also clears it, so the value is handed to the caller here; a second read
  // would not show it again.
  if (pending != 0) {
    error = pending;
    detail = "SO_ERROR=" + std::to_string(pending);
    return false;
  }
  // An empty send puts no data into the stream but still fails on a connection the kernel knows to
  // be broken.
  if (send_no_signal(sock, "", 0, 0) >= 0) {
    detail = "alive so_error=0 zero_byte_send=ok";
    return true;
  }
  const int send_error = last_socket_error();
  // A full send buffer means the peer is slow, not that the connection is gone.
  if (send_error == kWsaWouldBlock) {
    detail = "alive so_error=0 zero_byte_send=would_block";
    return true;
  }
  error = send_error;
  detail = "zero_byte_send_failed wsa=" + std::to_string(send_error);
  return false;
}

bool check_socket_alive(int sock, std::string& detail) {
  int error = 0;
  return check_socket_alive(sock, detail, error);
}

void close_socket_if_valid(int32_t sock) {
  // Descriptor 0 is valid, so only negative values are skipped.
  if (sock >= 0) close_socket(sock);
}
