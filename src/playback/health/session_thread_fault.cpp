/*
 * Runs a thread body behind a catch-all: an escaped exception becomes a stop request, then a fault
 * line, and the caller gets false.
 */
#include "playback/health/session_thread_fault.h"

#include <exception>

#include "core/fault_handlers.h"
#include "playback/stop_request.h"

bool run_session_thread_body(const std::function<void()>& body, const SessionThreadFaultTexts& texts) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    request_stop(StopSource::PlaybackWorkerFault, texts.stop_detail);
    report_fault_line(std::string(texts.line_tag) + e.what());
  } catch (...) {
    request_stop(StopSource::PlaybackWorkerFault, texts.unknown_stop_detail);
    report_fault_line(texts.unknown_line);
  }
  return false;
}
