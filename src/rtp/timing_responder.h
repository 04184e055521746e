#pragma once
// The timing responder: answers the receiver's timing requests on the timing
// port advertised in SETUP1, and feeds the receiver clock observer with the
// requests that come from the receiver's own address. One thread, owned and
// joined by the control session, which starts it with a board of what it may
// touch.
#include <string>

#include "rtp/service_board.h"

struct TimingResponderArgs {
  ServiceBoard board;  // proven and proof_text are the session's M4
  std::string receiver_address;
  int socket = -1;  // the session's timing socket, never closed here
};

// The thread's body: answers until the board's run flag is cleared.
void run_timing_responder(TimingResponderArgs args);
