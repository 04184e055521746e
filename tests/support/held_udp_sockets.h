#pragma once
// UDP sockets as another program would hold them, the fixture of the tests
// that our own sockets get ports of their own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace duv_test {

// Sockets held open for one test and closed at its end.
struct HeldSockets {
  std::vector<int> fds;
  HeldSockets() = default;
  HeldSockets(const HeldSockets&) = delete;
  HeldSockets& operator=(const HeldSockets&) = delete;
  ~HeldSockets() {
    for (int fd : fds) close(fd);
  }
};

// The local port a socket is bound to; 0 when it has none.
inline uint16_t bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  return 0;
}

// A UDP socket of family af (AF_INET, or AF_INET6 for IPv6 only) on the
// wildcard address and port (0: the kernel's choice), with address reuse on
// or off; -1 when the bind failed (errno tells why).
inline int hold_udp_port(HeldSockets& held, int af, uint16_t port, bool reuse) {
  const int fd = socket(af, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return -1;
  held.fds.push_back(fd);
  const int on = 1;
  if (reuse) (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (af == AF_INET6) (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_storage address{};
  socklen_t length = sizeof(sockaddr_in);
  if (af == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
  }
  return bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 ? fd : -1;
}

}  // namespace duv_test
