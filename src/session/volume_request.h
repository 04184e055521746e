#pragma once
// The receiver's own output volume: one encrypted SET_PARAMETER "volume: <dB>",
// sent as a step of the session's start, so a stop cuts its wait at once.
// Changes nothing in the session. The caller holds g_state.control_session_mutex.
#include <string>

#include "session/control_session.h"

// True for a 2xx answer. result_text is replaced by the status text (no tag,
// no line feed). The level is clamped to -30..0 dB.
bool send_volume_set_parameter(ControlSession& session, float level_db, std::string& result_text);
