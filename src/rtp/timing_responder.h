#pragma once
// The timing responder: answers the receiver's timing requests on the timing
// port advertised in SETUP1, and feeds the receiver clock observer with the
// requests that come from the receiver's own address. One thread, owned and
// joined by the ControlSession.
#include <string>

struct ControlSession;

struct TimingResponderArgs {
  ControlSession* session = nullptr;
  std::string receiver_address;
  int socket = -1;  // the session's timing socket, never closed here
};

void start_timing_responder(ControlSession& session, const std::string& receiver_address, std::string& text);
void stop_timing_responder(ControlSession& session);
void run_timing_responder(TimingResponderArgs args);
