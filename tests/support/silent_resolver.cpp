/*
 * Binds UDP port 53 on loopback and never reads from it, then mounts a configuration naming that
 * address over /etc/resolv.conf. A failed step leaves its reason in error_, and query_arrived then
 * returns false without waiting.
 */
#include "support/silent_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

SilentResolver::SilentResolver(const std::filesystem::path& dir) {
  sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock_ < 0 || bind(sock_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    error_ = std::string("name server socket on loopback port 53: ") + std::strerror(errno);
    return;
  }
  const std::filesystem::path file = dir / "resolv.conf";
  // The temporary stream closes as this statement ends, so the text is written before the mount.
  std::ofstream(file) << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  if (mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    error_ = std::string("bind mount over /etc/resolv.conf: ") + std::strerror(errno);
  }
}

SilentResolver::~SilentResolver() {
  if (sock_ >= 0) close(sock_);
}

bool SilentResolver::query_arrived(int timeout_ms) const {
  pollfd query{sock_, POLLIN, 0};
  // The datagram stays queued, so later calls return true at once.
  return error_.empty() && poll(&query, 1, timeout_ms) == 1;
}
