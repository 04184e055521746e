/*
 * Stateless wrappers over the POSIX socket calls. receive_before is the one that loops: it polls
 * for the time left and then reads, starting over on EINTR. It and read_socket_pending_error hand
 * back Winsock numbers; the others report no error number.
 */
#include "platform/socket_api.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/socket_errors.h"

void set_socket_nonblocking(int sock, bool nonblocking) {
  const int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) return;
  (void)fcntl(sock, F_SETFL, nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

int wait_socket_writable(int sock, int timeout_ms) {
  pollfd entry{sock, POLLOUT, 0};
  return poll(&entry, 1, timeout_ms);
}

long receive_before(int sock, void* buffer, size_t size, std::chrono::steady_clock::time_point deadline,
                    int& error) {
  using std::chrono::milliseconds;
  for (;;) {
    // Rounded up so that a rest below 1 ms still waits: 0.4 ms left polls for 1 ms, where
    // truncation would give 0 and a time-out too early.
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      error = kWsaTimedOut;
      return -1;
    }
    pollfd entry{sock, POLLIN, 0};
    // The cap keeps the count within an int; a longer wait just goes round the loop again.
    const int ready = poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      error = last_socket_error();
      return -1;
    }
    if (ready == 0) continue;  // the loop head reports the deadline
    const ssize_t received = recv(sock, buffer, size, 0);
    if (received >= 0) return static_cast<long>(received);
    if (errno == EINTR) continue;
    error = errno == EAGAIN || errno == EWOULDBLOCK ? kWsaTimedOut : last_socket_error();
    return -1;
  }
}

bool read_socket_pending_error(int sock, int& error) {
  int value = 0;
  socklen_t length = sizeof(value);
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return false;
  // Reading SO_ERROR also clears it, so the caller must keep this value; 0 means no error was
  // pending.
  error = winsock_error_code(value);
  return true;
}

long send_no_signal(int sock, const void* data, size_t size, int flags) {
  return static_cast<long>(send(sock, data, size, flags | MSG_NOSIGNAL));
}

long receive_datagram(int sock, uint8_t* buffer, size_t size, sockaddr_storage& from) {
  socklen_t length = sizeof(from);
  const ssize_t received = recvfrom(sock, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &length);
  if (received < 0 || static_cast<size_t>(received) > size) return -1;
  return static_cast<long>(received);
}

bool stream_peer_gone(int sock) {
  pollfd p{sock, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  // Unread data alone sets only POLLIN and does not count as gone; data followed by the peer's
  // close does.
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void close_socket(int sock) { (void)close(sock); }

void close_socket_if_open(int& socket) {
  if (socket == kInvalidSocket) return;
  close_socket(socket);
  socket = kInvalidSocket;
}
