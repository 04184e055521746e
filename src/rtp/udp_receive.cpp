/*
 * Waits for a socket with poll, then takes one datagram without blocking, so a wake-up with
 * nothing left to read cannot stall the caller.
 */
#include "rtp/udp_receive.h"

#include <poll.h>

bool wait_udp_readable(int socket, int timeout_ms) {
  pollfd entry{socket, POLLIN, 0};
  return poll(&entry, 1, timeout_ms) > 0 && (entry.revents & POLLIN) != 0;
}

std::optional<UdpDatagram> read_udp_datagram(int socket, size_t max_bytes) {
  UdpDatagram d;
  d.bytes.resize(max_bytes);
  socklen_t length = sizeof d.from;
  ssize_t got = recvfrom(socket, d.bytes.data(), d.bytes.size(), MSG_TRUNC | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&d.from), &length);
  // MSG_TRUNC makes recvfrom return the datagram's real length: 200 bytes read with max_bytes 128
  // give 200 and are dropped, not passed on cut short.
  if (got <= 0 || static_cast<size_t>(got) > max_bytes) return std::nullopt;
  d.bytes.resize(static_cast<size_t>(got));
  return d;
}
