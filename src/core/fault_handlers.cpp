#include "core/fault_handlers.h"

#include <csignal>
#include <cstdlib>
#include <exception>

#include "core/fixed_text.h"
#include "core/log.h"
#include "platform/process_signals.h"

namespace {

constexpr std::string_view kTerminateText =
    "zeVAdez TERMINATE_HANDLER: std::terminate reached; an exception escaped a thread/callback or runtime code "
    "called terminate.";
constexpr std::string_view kTerminatePointer = "zeVAdez TERMINATE_HANDLER: see darevo_crash.log\n";
constexpr int kStandardErrorFd = 2;
// SIGBUS is how Linux reports some memory faults (a mapped file cut short,
// a misaligned access) that an access violation covers elsewhere.
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGILL, SIGFPE, SIGBUS};

}  // namespace

void write_crash_log(std::string_view text) noexcept {
  append_log_line(kCrashLogName, text, true);
  append_log_line(kCrashGuardLogName, text, true);
}

void report_fault_line(const std::string& text) noexcept {
  write_crash_log(text);
  try {
    log_line(text);
  } catch (...) {
    // A fault report must never become a second fault in its caller's catch block.
  }
}

void on_terminate() noexcept {
  write_crash_log(kTerminateText);
  write_all_fd(kStandardErrorFd, kTerminatePointer.data(), kTerminatePointer.size());
  std::abort();
}

void on_signal(int signal_number) noexcept {
  FixedText<64> text;
  text.append("zeVAdez SIGNAL_HANDLER: signal=");
  text.append_signed(signal_number);
  write_crash_log(text.view());
  exit_process_now(128 + signal_number);
}

void install_fault_handlers() {
  std::set_terminate(on_terminate);
  // A failed installation leaves that signal's default action, which still ends
  // the process; start-up goes on.
  (void)install_fault_signal_stack();
  for (int signal_number : kFatalSignals) (void)install_fault_signal_handler(signal_number, on_signal);
}
