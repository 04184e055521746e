// The Stop and scan buttons clicked in the real window: Stop raises the user's
// stop request; a scan click while a scan runs is refused with one line and
// starts no second thread.
#include "ui/play_stop_scan.h"

#include <gtest/gtest.h>

#include "core/process_threads.h"
#include "net/discovery.h"
#include "session/stop_request.h"
#include "ui_fixture.h"

namespace {

class PlayStopScan : public duv_ui_test::LoggedWindowTest {
 protected:
  void TearDown() override {
    g_state.stop = false;
    g_scan_running = false;
  }
};

TEST_F(PlayStopScan, StopButtonRaisesTheUsersStop) {
  g_state.stop = false;
  duv_ui_test::click_button("Stop / Release HomePod");
  EXPECT_TRUE(g_state.stop.load());
  {
    std::lock_guard<std::mutex> lock(g_stop_source_record.mutex);
    EXPECT_EQ(g_stop_source_record.stop_source, "UserButton");
    EXPECT_EQ(g_stop_source_record.stop_detail, "gtk_stop_release_button");
  }
  EXPECT_NE(duv_ui_test::console_store_text().find(
                "Stop / Release HomePod requested. Worker will perform ordered teardown."),
            std::string::npos);
}

TEST_F(PlayStopScan, ScanClickWhileAScanRunsIsRefusedOnce) {
  {
    std::lock_guard<std::mutex> lock(g_scan_thread_mutex);
    ASSERT_FALSE(g_scan_thread.joinable());
  }
  g_scan_running = true;  // a scan in progress
  duv_ui_test::click_button("Combined Scan");
  const std::string lines = duv_ui_test::console_store_text();
  EXPECT_EQ(duv_ui_test::count_of(lines, "SCAN_ALREADY_RUNNING: duplicate click ignored label=Combined Scan"), 1u)
      << lines;
  std::lock_guard<std::mutex> lock(g_scan_thread_mutex);
  EXPECT_FALSE(g_scan_thread.joinable());
  EXPECT_TRUE(g_scan_running.load());
}

}  // namespace
