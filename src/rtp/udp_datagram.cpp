/*
 * Opens the UDP sockets with buffer sizes and type of service chosen by role, and sends datagrams
 * on them. Opening creates the socket, applies the options, binds it to a port the kernel picks
 * and reads that port back. There are two ways to send: send_udp_datagram parses a text address
 * and retries transient errors, while reply_udp_datagram sends once to a socket address already at
 * hand. Errors are translated to Winsock numbers before they are judged or reported.
 */
#include "rtp/udp_datagram.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "core/env.h"
#include "platform/socket_errors.h"
#include "rtp/udp_address.h"

namespace {

// The result is dropped on purpose: a refused option leaves the socket usable with the system's
// own value.
void set_int_option(int socket, int level, int name, int value) {
  (void)setsockopt(socket, level, name, &value, sizeof value);
}

// No SO_REUSEADDR: the socket binds port 0, and Linux hands a port-0 bind of
// a reuse socket any port that only reuse sockets hold. A datagram to a
// shared port reaches one of the sockets alone, so a receiver's timing or
// retransmit request could end in another program's socket. Without reuse
// the port is ours alone, and no later reuse socket can share it either.
void apply_settings(int socket, const UdpSocketSettings& s) {
  set_int_option(socket, SOL_SOCKET, SO_SNDBUF, s.send_buffer);
  set_int_option(socket, SOL_SOCKET, SO_RCVBUF, s.receive_buffer);
  set_int_option(socket, IPPROTO_IP, IP_TTL, 64);
  set_int_option(socket, IPPROTO_IP, IP_TOS, s.type_of_service);
}

bool bind_wildcard(int socket, bool ipv6) {
  // Zeroed storage leaves the port at 0 in both branches, which asks the kernel for a free one.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof(sockaddr_in);
  }
  return bind(socket, reinterpret_cast<sockaddr*>(&storage), length) == 0;
}

// Needed because the bind asked for port 0; only the kernel knows which port was given. On failure
// port_out is not written.
void read_bound_port(int socket, uint16_t& port_out) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return;
  if (storage.ss_family == AF_INET6) {
    port_out = ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  } else if (storage.ss_family == AF_INET) {
    port_out = ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
}

int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

UdpSocketSettings udp_socket_settings(UdpSocketRole role) {
  // RTP data gets the large send buffer (4 MiB against 1 MiB), control the large receive buffer.
  // The upper six bits of the type of service are the DSCP: 184 / 4 = 46 for data, 136 / 4 = 34
  // for control.
  if (role == UdpSocketRole::RtpData) {
    return {env_int("QOM_RTP_UDP_SNDBUF", 4194304), env_int("QOM_RTP_UDP_RCVBUF", 1048576),
            env_int("QOM_RTP_IP_TOS", 184)};
  }
  return {env_int("QOM_CONTROL_UDP_SNDBUF", 1048576), env_int("QOM_CONTROL_UDP_RCVBUF", 4194304),
          env_int("QOM_CONTROL_IP_TOS", 136)};
}

// The lower bound guarantees one real attempt: a setting of 0 gives 1, and 20 gives 8.
int udp_send_attempts() { return std::clamp(env_int("QOM_UDP_SEND_RETRY_ATTEMPTS", 3), 1, 8); }

bool is_transient_udp_send_error(int wsa_code) {
  // In Winsock order: interrupted call, would block, operation in progress, no buffer space.
  return wsa_code == 10004 || wsa_code == 10035 || wsa_code == 10036 || wsa_code == 10055;
}

bool open_udp_socket(int& socket_out, uint16_t& port_out, UdpSocketRole role, int family) {
  bool ipv6 = family == 1;
  int s = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s < 0) {
    socket_out = kInvalidSocket;
    return false;
  }
  // Must come before the bind, as Linux refuses to change it on a bound socket. It keeps IPv4
  // traffic off the IPv6 socket.
  if (ipv6) set_int_option(s, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  apply_settings(s, udp_socket_settings(role));
  // Linux never turns an ICMP port-unreachable into a receive error on an
  // unconnected UDP socket, so there is nothing to switch off here.
  if (!bind_wildcard(s, ipv6)) {
    close_socket(s);
    socket_out = kInvalidSocket;
    return false;
  }
  // From here the open socket belongs to the caller, whichever value is returned below.
  socket_out = s;
  read_bound_port(s, port_out);
  return port_out != 0;
}

bool open_control_udp_socket(int& socket_out, uint16_t& port_out, int family) {
  return open_udp_socket(socket_out, port_out, UdpSocketRole::Control, family);
}

int64_t send_udp_datagram(const std::string& address, uint16_t port, int socket, std::span<const uint8_t> datagram,
                          UdpSendReport* report) {
  int64_t start = steady_us();
  UdpSendReport local;
  UdpSendReport& r = report != nullptr ? *report : local;
  // Clears a report the caller reuses, so that no figure of an earlier send survives.
  r = UdpSendReport{};
  int64_t result = -1;
  std::optional<UdpDestination> destination;
  if (!address.empty() && port != 0 && !datagram.empty() && socket != kInvalidSocket) {
    destination = resolve_udp_destination(address, port);
  }
  // Refused arguments or an address that does not parse give zero attempts: the result is -1 with
  // attempts and last_error both 0, which tells this case from a failed sendto.
  int attempts = destination ? udp_send_attempts() : 0;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    r.attempts = attempt;
    ssize_t sent = sendto(socket, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&destination->address), destination->length);
    result = sent;
    // last_error is not cleared on success, so a send that worked on its second attempt still
    // reports the first one's error.
    if (sent >= 0) break;
    r.last_error = winsock_error_code(errno);
    if (!is_transient_udp_send_error(r.last_error) || attempt == attempts) break;
    // The pause grows with the attempt number: the default three attempts wait 250 and then 500
    // microseconds, and eight attempts wait 7 ms in total. It blocks the calling thread.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::microseconds(250 * attempt));
  }
  r.elapsed_us = steady_us() - start;
  return result;
}

int64_t reply_udp_datagram(int socket, const sockaddr_storage& to, std::span<const uint8_t> datagram) {
  // The length has to fit the family; any other family gives 0 and is refused on the next line.
  socklen_t length = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : to.ss_family == AF_INET ? sizeof(sockaddr_in) : 0;
  if (length == 0 || datagram.empty() || socket == kInvalidSocket) return -1;
  return sendto(socket, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), length);
}
