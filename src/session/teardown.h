#pragma once
// Ends the control session with the receiver and parks the record for reuse:
// at most one TEARDOWN per generation (only on a live socket with the control
// cipher), then the service threads, the local sockets, the epoch, the
// client and the stream key. The caller holds g_state.control_session_mutex. Always true.
#include <string>

#include "session/control_session.h"

bool teardown_and_disconnect(ControlSession& session, std::string& lines);
