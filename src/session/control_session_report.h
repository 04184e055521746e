#pragma once
// The one-line summary of the control session that the telemetry export writes.
#include <string>

#include "session/control_session.h"

// "<build fields> connected=.. session_uuid=.. stream_id=.. dataPort=..
// strict_homepod_audio_ok=.." (no line feed). The caller holds the
// control-session mutex; the session's proof is read under its proof mutex.
[[nodiscard]] std::string format_control_session_summary(ControlSession& session);
