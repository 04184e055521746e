// A thread that sees the stop flag raised reads why: the worker's end line and
// the session's end read the stop-source record as soon as the flag is up,
// and the log tells the stop before whatever such a thread logs next. A
// watcher spins on the flag while another thread requests the stop, round
// after round, so that it reads in the moment right after the flag goes up.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "playback/app_state.h"
#include "playback/stop_request.h"
#include "support/temp_dir_log_capture.h"
#include "support/text_lines.h"

namespace {

using duv_test::contains;

constexpr const char* kWatcherLine = "TEST_WATCHER_SAW_STOP: ";

TEST(StopRequestConcurrency, AThreadThatSeesTheFlagReadsTheSourceAndLogsAfterTheStopsLine) {
  const duv_test::TempDirLogCapture log;
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    g_state.stop.store(false);
    reset_stop_source(7000 + round);
    std::atomic<bool> watching{false};
    std::string seen;
    std::thread watcher([&] {
      watching.store(true);
      while (!g_state.stop.load()) std::this_thread::yield();
      seen = format_stop_snapshot();
      log_line(std::string(kWatcherLine) + "round=" + std::to_string(round) + " " + seen);
    });
    while (!watching.load()) std::this_thread::yield();
    request_stop(StopSource::UserButton, "test_round");
    watcher.join();
    ASSERT_NE(seen.find("stop_requested=true"), std::string::npos) << "round " << round << ": " << seen;
    ASSERT_NE(seen.find("stop_source=UserButton stop_detail=test_round"), std::string::npos)
        << "round " << round << ": " << seen;
  }
  g_state.stop.store(false);

  // Each round's stop line, then the watcher's.
  std::vector<std::string> order;
  for (const std::string& line : log.lines_with("")) {
    if (contains(line, "zeVAdez STOP_SOURCE: ") && contains(line, "detail=test_round")) order.push_back("stop");
    if (contains(line, kWatcherLine)) order.push_back("watcher");
  }
  ASSERT_EQ(order.size(), 2u * kRounds);
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(order[2 * round], "stop") << "round " << round;
    ASSERT_EQ(order[2 * round + 1], "watcher") << "round " << round;
  }
}

}  // namespace
