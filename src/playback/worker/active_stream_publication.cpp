/*
 * Keeps one process-wide stream pointer together with the id of the session that owns it, both
 * changed under one mutex so that they match. Setting replaces whatever was published; clearing
 * checks the owner first.
 */
#include "playback/worker/active_stream_publication.h"

#include <mutex>

#include "core/log.h"

void set_active_stream_handle(uint64_t session_id, StreamHandle* handle) {
  std::lock_guard<std::mutex> lock(g_active_stream_handle.mutex);
  g_active_stream_handle.handle = handle;
  g_active_stream_handle.session_id = handle == nullptr ? 0 : session_id;
}

bool clear_active_stream_handle(uint64_t session_id, const std::string& reason) {
  // Doubles as the verdict: filled under the lock only when the clear is refused, then read after
  // the lock is released.
  std::string stale_line;
  {
    std::lock_guard<std::mutex> lock(g_active_stream_handle.mutex);
    // Session 4 cannot clear a handle published by session 5; with nothing published, any id
    // succeeds.
    if (g_active_stream_handle.handle != nullptr && g_active_stream_handle.session_id != session_id) {
      stale_line = "zeVAdez ACTIVE_STREAM_HANDLE_CLEAR_SKIPPED_STALE: requested_session=" +
                   std::to_string(session_id) +
                   " active_session=" + std::to_string(g_active_stream_handle.session_id) +
                   " reason=" + (reason.empty() ? std::string("unknown") : reason);
    } else {
      g_active_stream_handle.handle = nullptr;
      g_active_stream_handle.session_id = 0;
    }
  }
  // Logged outside the publication mutex: the log's console sink takes the
  // application-state mutex, and the volume handler holds ours from the GTK side.
  if (stale_line.empty()) return true;
  log_line(stale_line);
  return false;
}
