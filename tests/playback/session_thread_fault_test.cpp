/*
 * Runs a session thread body that returns, one that throws a std::exception and one that throws an
 * int, all on the test's own thread. After each run it compares the return value, the process-wide
 * stop flag, the stop-source record and the logged fault lines with the case's row.
 */
#include "playback/health/session_thread_fault.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/fault_handlers.h"
#include "playback/app_state.h"
#include "support/temp_dir_log_capture.h"
#include "playback/stop_request.h"

namespace {

// The first text ends in a colon and a space because the exception's what() follows it, as in
// "zeVAdez TEST_THREAD_EXCEPTION: socket table gone"; a thrown int has no message, so its line is
// complete.
constexpr SessionThreadFaultTexts kTexts{"zeVAdez TEST_THREAD_EXCEPTION: ", "test_thread_exception",
                                         "zeVAdez TEST_THREAD_UNKNOWN_EXCEPTION", "test_thread_unknown_exception"};

struct ThrowCase {
  const char* name;
  void (*body)();
  bool returned;
  const char* line;         // nullptr: no fault line
  const char* stop_detail;  // nullptr: no stop
};

// Whatever a session thread's body throws ends the session as a failure with
// its fault line, and nothing reaches the thread's edge (which would end the
// process); a body that returns changes nothing.
TEST(SessionThreadFault, AnEscapedExceptionOfAnyTypeEndsTheSessionAsAFailureWithItsFaultLine) {
  const ThrowCase cases[] = {
      {"returns", [] {}, true, nullptr, nullptr},
      {"std_exception", [] { throw std::runtime_error("socket table gone"); }, false,
       "zeVAdez TEST_THREAD_EXCEPTION: socket table gone", "test_thread_exception"},
      {"other_type", [] { throw 42; }, false, "zeVAdez TEST_THREAD_UNKNOWN_EXCEPTION",
       "test_thread_unknown_exception"},
  };
  for (const ThrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the count of one fault line below covers this case alone.
    const duv_test::TempDirLogCapture log;
    g_state.stop.store(false);
    reset_stop_source(4711);
    EXPECT_EQ(run_session_thread_body(c.body, kTexts), c.returned);
    EXPECT_EQ(g_state.stop.load(), c.stop_detail != nullptr);
    {
      std::lock_guard<std::mutex> lock(g_stop_source_record.mutex);
      EXPECT_EQ(g_stop_source_record.stop_requested, c.stop_detail != nullptr);
      // A null stop_detail must not be compared with a string.
      if (c.stop_detail != nullptr) {
        EXPECT_EQ(g_stop_source_record.stop_source, "PlaybackWorkerFault");
        EXPECT_EQ(g_stop_source_record.stop_detail, c.stop_detail);
      }
    }
    const auto faults = log.lines_with("TEST_THREAD_");
    if (c.line == nullptr) {
      EXPECT_TRUE(faults.empty());
    } else {
      ASSERT_EQ(faults.size(), 1u);
      EXPECT_NE(faults[0].find(c.line), std::string::npos) << faults[0];
      EXPECT_NE(duv_test::read_file_text(kCrashLogName).find(c.line), std::string::npos);
    }
  }
  // The last case throws and leaves the flag raised, which later tests in this process would see.
  g_state.stop.store(false);
}

}  // namespace
