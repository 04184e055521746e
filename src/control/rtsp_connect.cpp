/*
 * Opens the TCP control connection and hands it to the client once it is up. connect_rtsp_socket
 * closes the old socket, creates one for the endpoint's family, fills in the address, sets the I/O
 * time-outs, connects within a bound that a stop can cut short, and turns on keep-alive. Until the
 * connect succeeds the new socket belongs to that function, and each failing exit after its
 * creation closes it; afterwards it belongs to client.sock. Progress and failures go to the
 * transcript.
 */
#include "control/rtsp_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>

#include "core/text.h"
#include "net/tcp_connect.h"
#include "platform/socket_api.h"
#include "platform/socket_errors.h"

namespace {

constexpr uint32_t kDefaultIoTimeoutMs = 16000;

// Socket address of the endpoint; false when its address text is not an
// address of the endpoint's family.
bool endpoint_sockaddr(const NetworkEndpoint& endpoint, sockaddr_storage& storage, socklen_t& length) {
  // Zeroes the fields that are not set below, such as the IPv6 flow information.
  storage = {};
  if (endpoint.family == kFamilyIpv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(endpoint.port);
    // A link-local address such as fe80::1 is ambiguous without its interface. The interface comes
    // from this number, since inet_pton refuses text with a %zone suffix.
    v6.sin6_scope_id = endpoint.scope_id;
    length = sizeof v6;
    return inet_pton(AF_INET6, endpoint.address.c_str(), &v6.sin6_addr) == 1;
  }
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(endpoint.port);
  length = sizeof v4;
  return inet_pton(AF_INET, endpoint.address.c_str(), &v4.sin_addr) == 1;
}

void set_io_timeouts(int sock, uint32_t timeout_ms) {
  timeval tv{};
  // 2500 ms becomes 2 s and 500000 us; tv_usec has to stay below one million.
  tv.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
  (void)setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void line(std::string& transcript, const std::string& text) { transcript += text + "\n"; }

}  // namespace

uint32_t rtsp_io_timeout_ms() {
  const char* value = std::getenv("DUVURAV_WIP016H3_RTSP_IO_TIMEOUT_MS");
  if (value == nullptr) return kDefaultIoTimeoutMs;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(value, &end, 10);
  // "5000ms" reads as 5000, while "1500" and "abc" both give 16000: a value out of range is
  // replaced by the default, not clamped to the nearest limit.
  if (end == value || parsed < 2000 || parsed > 60000) return kDefaultIoTimeoutMs;
  return static_cast<uint32_t>(parsed);
}

bool connect_rtsp_socket(HkpClient& client, const NetworkEndpoint& endpoint, std::string& transcript,
                         SocketInterrupt* interrupt) {
  close_hkp_socket(client);
  // A family other than IPv6 is treated as IPv4, here and in endpoint_sockaddr.
  const bool v6 = endpoint.family == kFamilyIpv6;
  const char* family = ip_family_name(endpoint.family);
  const int sock = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) {
    line(transcript, std::string("RTSP TCP socket create failed family=") + family);
    return false;
  }
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (!endpoint_sockaddr(endpoint, storage, length)) {
    line(transcript,
         std::string(v6 ? "RTSP invalid IPv6 address: " : "RTSP invalid IPv4 address: ") + endpoint.address);
    close_socket(sock);
    return false;
  }
  set_io_timeouts(sock, rtsp_io_timeout_ms());
  // The connect gets its own bound by family, apart from the I/O time-outs set above.
  const int32_t bound = v6 ? kConnectBoundIpv6Ms : kConnectBoundIpv4Ms;
  std::string detail;
  int error = 0;
  bool connected = false;
  {
    // The enclosing braces end this object's lifetime before the socket is closed or handed to the
    // client below, so it does not outlast the descriptor it was given.
    const SocketWait wait(interrupt, sock, SocketWaitKind::CutAtRaise);
    // The cut of a socket not yet connecting does not keep it from
    // connecting: a stop raised by now sends nothing.
    if (interrupt != nullptr && interrupt->raised()) {
      detail = "interrupted_by_stop";
    } else {
      connected = connect_with_timeout(sock, reinterpret_cast<const sockaddr*>(&storage), length, bound, detail, error);
    }
  }
  // A connect cut short by a stop can read as complete: the stop decides.
  if (connected && interrupt && interrupt->raised()) {
    connected = false;
    detail = "interrupted_by_stop";
  }
  if (!connected) {
    line(transcript, std::string("RTSP TCP connect failed family=") + family + " dst=" + format_endpoint(endpoint) +
                         " detail=" + detail + " bounded_timeout_ms=" + std::to_string(bound));
    // error is still 0 when a stop was raised before the connect, so that case reads as NoAnswer.
    client.bootstrap.failure = error == kWsaConnectionRefused ? ConnectFailure::Refused : ConnectFailure::NoAnswer;
    close_socket(sock);
    return false;
  }
  client.sock = sock;
  client.host = endpoint.address;
  client.port = endpoint.port;
  client.bootstrap.tcp_connected = true;
  line(transcript, std::string("RTSP 01 CONNECT_OK: real TCP RAOP ") + family + " control socket connected to " +
                       format_endpoint(endpoint));
  line(transcript, "duVUrav RC3A_RTSP_SOCKET_PATH_BOUND: " + format_control_socket_addresses(client) +
                       " endpoint_epoch_candidate=true");
  (void)enable_rtsp_keepalive(client, transcript);
  return true;
}

// connect_rtsp_socket ignores the result, so a connection without keep-alive still counts as up
// and only the transcript tells.
bool enable_rtsp_keepalive(HkpClient& client, std::string& transcript) {
  std::string detail;
  const bool ok = enable_tcp_keepalive(client.sock, detail);
  line(transcript, std::string("zeVAdez RTSP_TCP_KEEPALIVE_") + (ok ? "ENABLED" : "FAILED") + ": " + detail +
                       " control_socket=true heartbeat_liveness_guard=true");
  return ok;
}

std::string format_control_socket_addresses(const HkpClient& client) {
  // configured_peer is the endpoint the connect was asked for, printed beside the names taken from
  // the socket itself.
  return format_socket_names(client.sock) + " configured_peer=" + client.host + ":" + std::to_string(client.port);
}
