#pragma once
// Address literals to socket addresses for sends, and the sender of a received datagram.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

struct UdpDestination {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// An IPv4 or IPv6 literal (brackets and a "%scope" suffix allowed) and a port;
// empty for a host name or port 0.
[[nodiscard]] std::optional<UdpDestination> resolve_udp_destination(const std::string& address, uint16_t port);
// Sender of a received datagram: address text and port.
struct UdpPeer {
  std::string address;
  uint16_t port = 0;
};
[[nodiscard]] UdpPeer describe_udp_peer(const sockaddr_storage& from);

// The host part of an address as a value, so that one address written in two
// ways compares equal: an IPv4-mapped IPv6 address is its IPv4 address, and
// the scope (interface index) counts only for link-local IPv6 addresses.
struct UdpHost {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};
  uint32_t scope_id = 0;
  bool operator==(const UdpHost&) const = default;
};
// Empty for a family other than IPv4 and IPv6.
[[nodiscard]] std::optional<UdpHost> udp_host_of(const sockaddr_storage& address);
// An IPv4 or IPv6 literal, brackets and a numeric or named "%zone" allowed;
// empty for anything else.
[[nodiscard]] std::optional<UdpHost> parse_udp_host(const std::string& address);
// 127.0.0.0/8 or ::1.
[[nodiscard]] bool is_loopback_host(const UdpHost& host);
