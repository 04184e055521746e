#pragma once
// Starting the stream of a completed SETUP/RECORD through the RTP start gate.
// The caller holds g_state.control_session_mutex.
#include <string>

#include "pipeline/stream_handle.h"
#include "session/control_session.h"
#include "session/setup_record_result.h"

// The gate, then the handle bound from the settings and moved into `target`
// (freshly constructed). A refused start leaves `target` inert. The session
// records `target` as the borrower of its control socket and closes it before
// that socket (see release_control_socket_borrower).
void start_streaming_live_owned(ControlSession& session, const SetupRecordResult& result, std::string& lines,
                                StreamHandle& target);
