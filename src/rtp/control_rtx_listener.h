#pragma once
// The control-port listener: answers the receiver's retransmission requests
// (payload type 85) from the retransmit cache with replies (payload type 86)
// carrying the datagrams exactly as first sent. One thread, owned and joined by
// the control session, which starts it with a board of what it may touch. A
// request is served when it comes from the receiver's own address (any port)
// or from loopback, and its replies go back to the address and port it came
// from; a request from any other address is refused, since it could make us
// send up to 256 datagrams to a stranger.
#include <cstdint>
#include <string>

#include "rtp/service_board.h"

struct ControlRtxListenerArgs {
  ServiceBoard board;  // proven and proof_text are the session's M5
  std::string receiver_address;
  uint16_t receiver_control_port = 0;
  int socket = -1;  // the session's control socket, never closed here
  uint16_t local_control_port = 0;
  uint16_t stimulus_start_sequence = 0;
  bool stimulus_enabled = false;
};

// The thread's body: serves until the board's run flag is cleared.
void run_control_rtx_listener(ControlRtxListenerArgs args);
