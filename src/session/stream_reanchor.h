#pragma once
// The stream handle's side of a soft re-anchor: prepare pauses the sender,
// drops what it holds and fixes the position the stream continues from; finish
// resumes it, with the marker on the next packet after a successful FLUSH.
// Any thread but the sender's; each takes only the handle's mutex.
#include <cstdint>
#include <string>

#include "pipeline/stream_handle.h"

// False (nothing changed) for a closed handle or one without a bound data socket.
bool prepare_soft_rtp_reanchor(StreamHandle& handle, uint16_t& next_seq, uint32_t& next_rtptime,
                               const std::string& reason);
void finish_soft_rtp_reanchor(StreamHandle& handle, bool flushed, const std::string& reason);
