#pragma once
// Address literals to socket addresses for sends, and the sender of a received datagram.
#include <sys/socket.h>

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
// "127.0.0.1", "::1" or "::ffff:127.0.0.1".
[[nodiscard]] bool is_loopback_peer_text(const std::string& address);
