// Preloaded into the program by the window test of a held worker: a connect()
// to the port named in DUV_TEST_HOLD_CONNECT_PORT never returns, as a worker
// held in a call that does not return would; it says so once on standard
// error. Every other connect goes on to the next library's.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace {

int port_of(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return -1;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  }
  return -1;
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  static const Connect next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  const char* held = std::getenv("DUV_TEST_HOLD_CONNECT_PORT");
  if (held != nullptr && port_of(address, length) == std::atoi(held)) {
    static const char kNote[] = "hold_connect_shim: connect held\n";
    (void)!write(2, kNote, sizeof kNote - 1);
    for (;;) pause();
  }
  return next(fd, address, length);
}
