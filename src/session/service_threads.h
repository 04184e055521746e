#pragma once
// Starting the control session's two service threads, the timing responder
// and the retransmit listener. Each runs its body in rtp/ with a board that
// points into the session (its state mutex, the thread's proof, the counters,
// the run flag); the session stops and joins both (stop_control_rtx_listener,
// stop_timing_responder), also from its destructor.
#include <cstdint>
#include <string>

#include "session/control_session.h"

// Starts the listener after RECORD; appends its start line to text.
void start_control_rtx_listener(ControlSession& session, const std::string& receiver_address,
                                uint16_t receiver_control_port, std::string& text);
// Starts the responder before SETUP1 (resetting the receiver clock observer);
// appends its start line to text.
void start_timing_responder(ControlSession& session, const std::string& receiver_address, std::string& text);
