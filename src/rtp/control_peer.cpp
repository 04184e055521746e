/*
 * Hosts are compared as values; a sender that yields no host keeps both flags false and goes
 * unserved.
 */
#include "rtp/control_peer.h"

ControlPeerClass classify_control_peer(const sockaddr_storage& from, const std::optional<UdpHost>& receiver) {
  ControlPeerClass c;
  std::optional<UdpHost> sender = udp_host_of(from);
  if (!sender) return c;
  c.loopback = is_loopback_host(*sender);
  c.ip_match = receiver.has_value() && *receiver == *sender;
  return c;
}
