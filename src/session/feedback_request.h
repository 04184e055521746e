#pragma once
// The keep-alive of a playing session: one encrypted POST <session URI>/feedback.
// Records the outcome in M6 and the serializer phase, tells the network health
// shadow what the receiver did (a stop's cut of the wait is not its doing and
// is not counted) and appends exactly one line. Never retries, sleeps or tears
// down.
// The caller holds g_state.control_session_mutex.
#include <optional>
#include <string>

#include "control/rtsp_failure_kind.h"
#include "platform/socket_interrupt.h"
#include "session/control_session.h"

// True for a 2xx answer; during shutdown the M6 flag as it stands, nothing sent.
// The wait for the answer is cut by a stop (the heartbeat's after a
// short grace) or, for the session's own first /feedback, as a start step.
bool send_feedback(ControlSession& session, std::string& lines,
                   SocketWaitKind wait_kind = SocketWaitKind::CutAfterGrace);
// What ended the use of the control connection (a failed request, this one
// or an earlier one, left it unusable); none while it may carry requests. A
// /feedback that fails so is hard: the serializer moves to Recovering, unless
// a stop was raised, whose cut of the wait says nothing about the receiver.
[[nodiscard]] std::optional<RtspFailureKind> control_connection_loss(const ControlSession& session);
