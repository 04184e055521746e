/*
 * Runs a watch thread that ends the process when the joins at exit take too long. The thread waits
 * on the condition variable until the destructor sets done_ or the deadline passes. In the second
 * case it writes which joins were still open and exits.
 */
#include "ui/exit_deadline.h"

#include <exception>
#include <string>

#include "core/env.h"
#include "core/fault_handlers.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/process_signals.h"
#include "playback/stop_request.h"

namespace {

constexpr int kStandardOutputFd = 1;

// The sinks of log_line that take no lock; the GUI console is gone by now.
void write_without_locks(const std::string& text) {
  write_crash_log(text);
  const std::string stamped = append_log_stamp(text);
  if (g_runtime_diag_log_enabled.load()) append_log_line(kRuntimeDiagLogName, stamped, false);
  if (env_flag("ZEVADEZ_CONSOLE_LOG") || env_flag("ZEVADEZ_VERBOSE")) {
    const std::string line = stamped + "\n";
    write_all_fd(kStandardOutputFd, line.data(), line.size());
  }
}

}  // namespace

ExitDeadline::ExitDeadline() : deadline_(std::chrono::steady_clock::now() + kExitJoinBound) {
  try {
    // Started in the body, when all members are built, so watch() finds them ready.
    thread_ = std::thread([this] { watch(); });
  } catch (const std::exception& error) {
    // Without a thread the joins are simply waited for, as they always were.
    report_fault_line(std::string("zeVAdez GTK_EXIT_DEADLINE_THREAD_CREATE_EXCEPTION: ") + error.what());
  }
}

ExitDeadline::~ExitDeadline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so the signal cannot fall unnoticed between the watch's check and its
    // wait.
    done_ = true;
  }
  done_signal_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ExitDeadline::watch() {
  const ThreadFaultStack fault_stack;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before waiting and again at the deadline, so an early stop or a
    // spurious wake-up is handled.
    if (done_signal_.wait_until(lock, deadline_, [this] { return done_; })) return;
  }
  write_without_locks("zeVAdez GTK_EXIT_JOIN_DEADLINE: waited_ms=" + std::to_string(kExitJoinBound.count()) +
                      " scan_thread_running=" + bool_text(!scan_joined_.load()) +
                      " playback_worker_running=" + bool_text(!playback_joined_.load()) +
                      " session_id=" + std::to_string(g_active_session_id.load()) +
                      " action=process_exit exit_code=0");
  exit_process_now(0);
}
