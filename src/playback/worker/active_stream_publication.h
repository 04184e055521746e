#pragma once
// Publication of the running StreamHandle (g_active_stream_handle) through
// which the window's volume control reaches the live stream. The worker
// publishes after the stream starts and withdraws before it closes the
// handle; a withdrawal naming another session is refused, so a finishing
// worker can never detach a newer session's stream.
#include <cstdint>
#include <string>

#include "pipeline/stream_handle.h"

// Stores the pointer and the session id; a null pointer stores id 0.
void set_active_stream_handle(uint64_t session_id, StreamHandle* handle);
// Empties the publication and returns true unless a handle of another session
// is published: then nothing changes, the stale line is logged (reason
// "unknown" when empty) and false is returned.
bool clear_active_stream_handle(uint64_t session_id, const std::string& reason);
