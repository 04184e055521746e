#pragma once
// The control-port listener: answers the receiver's retransmission requests
// (payload type 85) from the retransmit cache with replies (payload type 86)
// carrying the datagrams exactly as first sent. One thread, owned and joined by
// the ControlSession. A request is served when it comes from the receiver's own
// address (any port) or from loopback, and its replies go back to the address
// and port it came from; a request from any other address is refused, since
// it could make us send up to 256 datagrams to a stranger.
#include <cstdint>
#include <optional>
#include <string>

#include "rtp/rtx_request.h"
#include "rtp/udp_address.h"

struct ControlSession;

struct ControlRtxListenerArgs {
  ControlSession* session = nullptr;
  std::string receiver_address;
  uint16_t receiver_control_port = 0;
  int socket = -1;  // the session's control socket, never closed here
  uint16_t local_control_port = 0;
  uint16_t stimulus_start_sequence = 0;
  bool stimulus_enabled = false;
};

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

// Starts the listener after RECORD; appends its start line to text.
void start_control_rtx_listener(ControlSession& session, const std::string& receiver_address,
                                uint16_t receiver_control_port, std::string& text);
void stop_control_rtx_listener(ControlSession& session);
void run_control_rtx_listener(ControlRtxListenerArgs args);
