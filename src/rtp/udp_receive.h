#pragma once
// Bounded waits and reads on the listener and responder sockets.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// True when the socket became readable within timeout_ms.
[[nodiscard]] bool wait_udp_readable(int socket, int timeout_ms);

struct UdpDatagram {
  std::vector<uint8_t> bytes;
  sockaddr_storage from{};
};

// One datagram of at most max_bytes; empty on a failed read, an empty read or a
// datagram longer than max_bytes (which is consumed and dropped).
[[nodiscard]] std::optional<UdpDatagram> read_udp_datagram(int socket, size_t max_bytes);
