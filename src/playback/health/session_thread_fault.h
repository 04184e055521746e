#pragma once
// How a session thread ends when an exception escapes its body: the session
// ends as a failure (a process-wide stop from PlaybackWorkerFault, which the
// worker's stop-watch turns into the session's stop) with the thread's fault
// line in the crash log and the runtime log. Nothing escapes the thread, of
// whatever type it was thrown. Any session thread.
#include <functional>
#include <string>

struct SessionThreadFaultTexts {
  const char* line_tag;             // followed by the exception's what()
  const char* stop_detail;
  const char* unknown_line;         // a thrown value that is no std::exception
  const char* unknown_stop_detail;
};

// Runs `body`; true when it returned, false when it threw (the session was
// then ended as above).
bool run_session_thread_body(const std::function<void()>& body, const SessionThreadFaultTexts& texts) noexcept;
