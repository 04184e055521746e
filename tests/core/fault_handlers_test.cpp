// Fault handlers as death tests: each case faults in a forked child that
// shares the test's temporary working directory, then the parent reads the
// crash logs the child left there.
#include "core/fault_handlers.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <fstream>
#include <thread>

#include "core/log.h"
#include "crash_log_support.h"
#include "platform/process_signals.h"
#include "test_console.h"

namespace {

constexpr const char* kTerminateText =
    "zeVAdez TERMINATE_HANDLER: std::terminate reached; an exception escaped a thread/callback or runtime code "
    "called terminate.";

[[noreturn]] void finish() {
  // Reached only when the fault did not end the process.
  std::_Exit(99);
}

void touch_protected_page() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

// A mapping of an empty file: its first page lies past the end of the file,
// and touching it is a bus error.
void touch_past_end_of_mapped_file() {
  FILE* empty = std::tmpfile();
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fileno(empty), 0);
  *static_cast<volatile int*>(page) = 1;
}

void throw_out_of_thread() {
  std::thread worker([] { throw std::runtime_error("escaped"); });
  worker.join();
}

// Non-tail recursion with a live frame array, so the stack really overflows.
int recurse_forever(int depth) {
  if (depth < 0) return 0;  // never: keeps the compiler from rejecting the recursion
  volatile char frame[4096];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return recurse_forever(depth + 1) + frame[0];
}

void overflow_on_worker_thread() {
  std::thread worker([] {
    ThreadFaultStack stack;
    (void)recurse_forever(0);
  });
  worker.join();
}

void fault_while_holding_log_locks() {
  core_test::TestConsole& console = core_test::attach_test_console();
  std::lock_guard<std::mutex> log_lock(g_runtime_diag_log_mutex);
  std::lock_guard<std::mutex> console_lock(console.lock);
  touch_protected_page();
}

// A process-wide thread object, as the window's playback and scan threads are.
std::thread g_exit_test_thread;

// Exit-time destruction of a thread object that was never joined.
void exit_with_joinable_process_thread() {
  g_exit_test_thread = std::thread([] {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  });
  std::exit(0);
}

struct FaultCase {
  const char* name;
  void (*fault)();
  int exit_code;
  std::vector<std::string> entries;
  const char* stderr_pattern;
};

class FaultHandlerTest : public testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_P(FaultHandlerTest, LeavesOneEntryPerFaultInBothCrashLogsAndExitsWithTheSignalCode) {
  const FaultCase& c = GetParam();
  duv_test::ScopedTempCwd cwd;
  EXPECT_EXIT(
      {
        install_fault_handlers();
        c.fault();
        finish();
      },
      testing::ExitedWithCode(c.exit_code), c.stderr_pattern);
  duv_test::expect_crash_entries(kCrashLogName, c.entries);
  duv_test::expect_crash_entries(kCrashGuardLogName, c.entries);
}

const std::string kSignal6 = "zeVAdez SIGNAL_HANDLER: signal=6";
const std::string kSignal11 = "zeVAdez SIGNAL_HANDLER: signal=11";

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultHandlerTest,
    testing::Values(
        FaultCase{"SegmentationFault", touch_protected_page, 139, {kSignal11}, ""},
        FaultCase{"ExceptionEscapesThread", throw_out_of_thread, 134, {kTerminateText, kSignal6},
                  "zeVAdez TERMINATE_HANDLER: see darevo_crash.log"},
        FaultCase{"Abort", [] { std::abort(); }, 134, {kSignal6}, ""},
        FaultCase{"IllegalInstruction", [] { __builtin_trap(); }, 132, {"zeVAdez SIGNAL_HANDLER: signal=4"}, ""},
        FaultCase{"FloatingPointSignal", [] { std::raise(SIGFPE); }, 136, {"zeVAdez SIGNAL_HANDLER: signal=8"}, ""},
        FaultCase{"BusError", touch_past_end_of_mapped_file, 135, {"zeVAdez SIGNAL_HANDLER: signal=7"}, ""},
        FaultCase{"StackOverflowRunsOnAlternateStack", [] { (void)recurse_forever(0); }, 139, {kSignal11}, ""},
        FaultCase{"StackOverflowOnWorkerThread", overflow_on_worker_thread, 139, {kSignal11}, ""},
        FaultCase{"FaultWhileLogLocksAreHeld", fault_while_holding_log_locks, 139, {kSignal11}, ""},
        FaultCase{"JoinableThreadAtExit", exit_with_joinable_process_thread, 134, {kTerminateText, kSignal6},
                  "zeVAdez TERMINATE_HANDLER: see darevo_crash.log"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Makes "darevo_crash.log" impossible to open for writing: a read-only file,
// or a directory of that name where the test runs with root's file rights.
void block_first_crash_log() {
  std::ofstream(kCrashLogName).close();
  chmod(kCrashLogName, 0444);
  if (access(kCrashLogName, W_OK) == 0) {
    std::filesystem::remove(kCrashLogName);
    std::filesystem::create_directory(kCrashLogName);
  }
}

TEST(FaultHandler, ReadOnlyFirstCrashLogStillLeavesTheSecondEntry) {
  GTEST_FLAG_SET(death_test_style, "fast");
  duv_test::ScopedTempCwd cwd;
  block_first_crash_log();
  EXPECT_EXIT(
      {
        install_fault_handlers();
        touch_protected_page();
        finish();
      },
      testing::ExitedWithCode(139), "");
  duv_test::expect_crash_entries(kCrashGuardLogName, {kSignal11});
}

TEST(FaultHandler, ReportFaultLineWritesBothCrashLogsAndTheLog) {
  static_assert(noexcept(report_fault_line(std::string())));
  duv_test::ScopedTempCwd cwd;
  core_test::TestConsole& console = core_test::attach_test_console();
  const std::string text = "zeVAdez PLAYBACK_CPP_EXCEPTION: ERROR what=boom";
  report_fault_line(text);
  duv_test::expect_crash_entries(kCrashLogName, {text});
  duv_test::expect_crash_entries(kCrashGuardLogName, {text});
  const std::vector<std::string> lines = core_test::test_console_lines(console);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with(text + " log_utc="));
}

TEST(FaultHandler, ReportFaultLineSurvivesUnwritableCrashLogs) {
  duv_test::ScopedTempCwd cwd;
  std::filesystem::create_directory(kCrashLogName);
  std::filesystem::create_directory(kCrashGuardLogName);
  report_fault_line("zeVAdez GTK_CALLBACK_EXCEPTION: what=x");
  EXPECT_TRUE(std::filesystem::is_directory(kCrashLogName));
  EXPECT_TRUE(std::filesystem::is_directory(kCrashGuardLogName));
}

}  // namespace
