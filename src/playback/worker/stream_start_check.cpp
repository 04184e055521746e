/*
 * Judges a stream start by the handle's flags and the session's borrower pointer together.
 */
#include "playback/worker/stream_start_check.h"

#include <mutex>

bool stream_start_took(const ControlSession& session, StreamHandle& handle) {
  std::lock_guard<std::mutex> lock(handle.mutex);
  return handle.sender_enabled && !handle.closed && session.control_socket_borrower == &handle;
}
