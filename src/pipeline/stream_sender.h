#pragma once
// The paced RTP sender thread of a StreamHandle: one thread, started by the
// first queued packet and joined by close_stream_handle.
#include "pipeline/stream_handle.h"

// Starts the sender thread once, when the data socket is bound and the handle
// is not closed; mutex held.
void start_rtp_sender(StreamHandle& handle);
void rtp_sender_thread_main(StreamHandle* handle);
