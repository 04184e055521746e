#pragma once
// The control-port listener: answers the receiver's retransmission requests
// (payload type 85) from the retransmit cache with replies (payload type 86)
// carrying the datagrams exactly as first sent. One thread, owned and joined by
// the ControlSession. Replies go only to the receiver's own address and control
// port; a loopback sender is served only when it is this listener's own
// stimulus socket.
#include <cstdint>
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

// Who sent a control datagram, as the listener judges it.
struct ControlPeerClass {
  bool loopback = false;
  bool ip_match = false;
  bool port_match = false;   // another address, the receiver's control port
  bool own_stimulus = false;  // loopback from this listener's stimulus socket
  [[nodiscard]] bool from_receiver() const { return ip_match || port_match; }
  [[nodiscard]] bool served() const { return from_receiver() || own_stimulus; }
};

[[nodiscard]] ControlPeerClass classify_control_peer(const UdpPeer& peer, const std::string& receiver_address,
                                                     uint16_t receiver_control_port, uint16_t stimulus_port);

// Starts the listener after RECORD; appends its start line to text.
void start_control_rtx_listener(ControlSession& session, const std::string& receiver_address,
                                uint16_t receiver_control_port, std::string& text);
void stop_control_rtx_listener(ControlSession& session);
void run_control_rtx_listener(ControlRtxListenerArgs args);
