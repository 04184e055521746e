#pragma once
// The control-session side of a soft re-anchor: an encrypted FLUSH whose
// RTP-Info names the position the stream continues from. The caller holds
// g_state.control_session_mutex; the stream handle's prepare and finish are
// the pipeline's.
#include <cstdint>
#include <string>

#include "session/control_session.h"

// True for a 2xx answer; phase Streaming then, Recovering otherwise. One line.
bool send_soft_flush_reanchor(ControlSession& session, uint16_t seq, uint32_t rtptime, std::string& lines);
