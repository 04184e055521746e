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

GtkWidget* find_button(GtkWidget* root, const std::string& label) {
  if (GTK_IS_BUTTON(root)) {
    const char* text = gtk_button_get_label(GTK_BUTTON(root));
    if (text != nullptr && label == text) return root;
  }
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = find_button(GTK_WIDGET(child->data), label);
  }
  g_list_free(children);
  return found;
}

class PlayStopScan : public duv_ui_test::MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    if (IsSkipped()) return;
    duv_ui_test::clear_console_store();
  }
  void TearDown() override {
    g_state.stop = false;
    g_scan_running = false;
  }
  duv_test::ScopedEnv verbose_{"ZEVADEZ_GUI_VERBOSE_LOG", "1"};
};

TEST_F(PlayStopScan, StopButtonRaisesTheUsersStop) {
  g_state.stop = false;
  gtk_button_clicked(GTK_BUTTON(find_button(g_gui.window, "Stop / Release HomePod")));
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
  gtk_button_clicked(GTK_BUTTON(find_button(g_gui.window, "Combined Scan")));
  const std::string lines = duv_ui_test::console_store_text();
  EXPECT_EQ(duv_ui_test::count_of(lines, "SCAN_ALREADY_RUNNING: duplicate click ignored label=Combined Scan"), 1u)
      << lines;
  std::lock_guard<std::mutex> lock(g_scan_thread_mutex);
  EXPECT_FALSE(g_scan_thread.joinable());
  EXPECT_TRUE(g_scan_running.load());
}

}  // namespace
