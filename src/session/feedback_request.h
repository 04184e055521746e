#pragma once
// The keep-alive of a playing session: one encrypted POST <session URI>/feedback.
// Records the outcome in M6 and the serializer phase, tells the network health
// shadow and appends exactly one line. Never retries, sleeps or tears down.
// The caller holds g_state.control_session_mutex.
#include <string>
#include <string_view>

#include "platform/socket_interrupt.h"
#include "session/control_session.h"

// True for a 2xx answer; during shutdown the M6 flag as it stands, nothing sent.
// The wait for the answer is cut by a stop (the heartbeat's after a
// short grace) or, for the session's own first /feedback, as a start step.
bool send_feedback(ControlSession& session, std::string& lines,
                   SocketWaitKind wait_kind = SocketWaitKind::CutAfterGrace);
// A failure with no response whose error text shows the connection is gone.
[[nodiscard]] bool is_hard_feedback_failure(std::string_view error);
