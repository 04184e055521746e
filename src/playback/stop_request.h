#pragma once
// Typed stop requests: every stop of a playback session goes through
// request_stop, which raises the process-wide stop flag (g_state.stop), latches
// the live audio parameters' stop latch and records the first request of the
// session in g_stop_source_record.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

enum class StopSource : int32_t {
  None = 0,
  UserButton = 1,
  GtkMainExit = 2,
  PlaybackRestart = 3,
  PlaybackWorkerFault = 4,
  StrictPathAbort = 5,
  SetupRecordAbort = 6,
  AudioWorkerException = 7,
  Internal = 8,
};

// "None", "UserButton", ... "Internal"; "Unknown" for any other code.
[[nodiscard]] const char* stop_source_name(StopSource source);

// The first stop request of the current session. Every field under mutex.
// request_stop holds it while it raises the stop and writes the stop's line,
// so that a thread that sees the flag and reads the record reads this stop and
// logs after its line; the locks taken under it are those of the stream
// handles (the queued audio's discard), the control session's socket
// interrupt, the runtime log and the window's console store, none of which is
// ever held while this one is taken.
struct StopSourceRecord {
  std::mutex mutex;
  bool stop_requested = false;
  uint64_t stop_sequence = 0;    // sessions whose first stop was recorded; never reset
  uint64_t stop_session_id = 0;
  StopSource source = StopSource::None;
  std::string stop_source = "None";  // the name of `source`
  std::string stop_detail;
  std::string stop_thread;       // pid_tid_text of the recording thread
};

extern StopSourceRecord g_stop_source_record;
// Id of the session that Play started last.
extern std::atomic<uint64_t> g_active_session_id;

// Any thread. detail may be null (stored empty, written "none"). Writes one
// "zeVAdez STOP_SOURCE: " line and raises the control session's socket
// interrupt: a blocking step of the session's start is cut at once.
void request_stop(StopSource source, const char* detail);
// Clears the record for a new session and lowers the socket interrupt, then
// publishes the session id. Writes one "zeVAdez STOP_SOURCE_RESET: " line.
void reset_stop_source(uint64_t session_id);
// "stop_requested=.. stop_sequence=.. stop_session_id=.. stop_source=..
// stop_detail=.. stop_thread=.." (no tag, no line feed).
[[nodiscard]] std::string format_stop_snapshot();
// True for the stops that end a session because something failed (a thread's
// fault, an aborted start, a broken guard), not because someone asked.
[[nodiscard]] bool is_fault_stop(StopSource source);
// The first stop source recorded for the current session; None before any.
[[nodiscard]] StopSource recorded_stop_source();
// The recorded source, "None" when empty.
[[nodiscard]] std::string stop_source_text();
// The recorded detail, "none" when empty.
[[nodiscard]] std::string stop_detail_text();
