/*
 * Turns address text into socket addresses, and socket addresses into text or into a host value
 * that can be compared. Text passes through make_endpoint and inet_pton into a sockaddr_storage,
 * and udp_host_of reduces such a storage to family, bytes and scope. parse_udp_host chains both
 * steps, so a configured address and the sender of a datagram end in the same form. No state is
 * kept between calls.
 */
#include "rtp/udp_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "net/endpoint.h"

std::optional<UdpDestination> resolve_udp_destination(const std::string& address, uint16_t port) {
  std::optional<NetworkEndpoint> endpoint = make_endpoint(address, port, "");
  if (!endpoint) return std::nullopt;
  UdpDestination d;
  if (endpoint->family == kFamilyIpv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&d.address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_flowinfo = 0;
    a->sin6_scope_id = endpoint->scope_id;
    if (inet_pton(AF_INET6, endpoint->address.c_str(), &a->sin6_addr) != 1) return std::nullopt;
    d.length = sizeof(sockaddr_in6);
    return d;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&d.address);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  if (inet_pton(AF_INET, endpoint->address.c_str(), &a->sin_addr) != 1) return std::nullopt;
  d.length = sizeof(sockaddr_in);
  return d;
}

UdpPeer describe_udp_peer(const sockaddr_storage& from) {
  UdpPeer peer;
  peer.address = format_sockaddr(reinterpret_cast<const sockaddr*>(&from), &peer.port);
  return peer;
}

namespace {

bool is_ipv4_mapped(const in6_addr& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

// The mask keeps the top two bits of the second byte: FE 80 up to FE BF match, FE C0 does not.
bool is_link_local(const in6_addr& a) { return a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0xC0) == 0x80; }

UdpHost ipv4_host(const uint8_t* four_bytes) {
  UdpHost host;
  host.family = AF_INET;
  // The other 12 bytes stay zero, which the defaulted == needs because it compares all 16.
  std::copy(four_bytes, four_bytes + 4, host.bytes.begin());
  return host;
}

}  // namespace

std::optional<UdpHost> udp_host_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    // s_addr is in network byte order, so bytes[0] is the first octet as written; is_loopback_host
    // relies on that.
    return ipv4_host(reinterpret_cast<const uint8_t*>(&a.sin_addr.s_addr));
  }
  if (address.ss_family != AF_INET6) return std::nullopt;
  const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
  if (is_ipv4_mapped(a.sin6_addr)) return ipv4_host(a.sin6_addr.s6_addr + 12);
  UdpHost host;
  host.family = AF_INET6;
  std::copy(a.sin6_addr.s6_addr, a.sin6_addr.s6_addr + 16, host.bytes.begin());
  // A scope on any other address is dropped, or the same global address seen with and without an
  // interface index would compare unequal.
  host.scope_id = is_link_local(a.sin6_addr) ? a.sin6_scope_id : 0;
  return host;
}

std::optional<UdpHost> parse_udp_host(const std::string& address) {
  // Port 1 only fills the argument, since port 0 is refused; udp_host_of does not look at the
  // port.
  const std::optional<UdpDestination> d = resolve_udp_destination(address, 1);
  if (!d) return std::nullopt;
  return udp_host_of(d->address);
}

bool is_loopback_host(const UdpHost& host) {
  // A mapped IPv4 loopback address is caught here too, because udp_host_of has already turned it
  // into AF_INET.
  if (host.family == AF_INET) return host.bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return host.bytes == kLoopback6;
}
