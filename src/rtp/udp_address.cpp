#include "rtp/udp_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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

bool is_loopback_peer_text(const std::string& address) {
  return address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1";
}
