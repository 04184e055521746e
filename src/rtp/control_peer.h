#pragma once
// Who sent a datagram to the control port: the receiver itself (its own
// address, any port), loopback, or a stranger. Pure judgement over addresses.
#include <sys/socket.h>

#include <optional>

#include "rtp/udp_address.h"

// Who sent a control datagram, as the listener judges it; addresses are
// compared as values (family, address, scope), never as texts.
struct ControlPeerClass {
  bool loopback = false;
  bool ip_match = false;  // the receiver's own address, any port
  [[nodiscard]] bool from_receiver() const { return ip_match; }
  [[nodiscard]] bool served() const { return ip_match || loopback; }
};

[[nodiscard]] ControlPeerClass classify_control_peer(const sockaddr_storage& from,
                                                     const std::optional<UdpHost>& receiver);
