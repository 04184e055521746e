#pragma once
// Whether the RTP start gate really started the stream. A refused start leaves
// the handle inert (no data socket, not the control session's borrower); the
// worker must not run a session on it. The caller holds
// g_state.control_session_mutex (or owns `session` alone).
#include "pipeline/stream_handle.h"
#include "session/control_session.h"

[[nodiscard]] bool stream_start_took(const ControlSession& session, StreamHandle& handle);
