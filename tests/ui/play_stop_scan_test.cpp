// The Stop and scan buttons clicked in the real window: Stop raises the user's
// stop request; a scan click while a scan runs is refused with one line and
// starts no second thread; what a scan finds lands in the window's state.
#include "ui/play_stop_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/log.h"
#include "net/discovery.h"
#include "playback/stop_request.h"
#include "ui/process_threads.h"
#include "ui_fixture.h"

namespace {

class PlayStopScan : public duv_ui_test::LoggedWindowTest {
 protected:
  void TearDown() override {
    g_state.stop = false;
    g_scan_running = false;
    g_state.prefer_ipv6 = false;
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    g_state.discovered_receivers.clear();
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

// The worker may end, and log its end, as soon as the stop is up: the
// button's line and the stop's own come before whatever a thread that sees
// the flag logs next. A watcher spins on the flag, round after round.
TEST_F(PlayStopScan, StopButtonsLinesComeBeforeWhatAThreadSeeingTheStopLogs) {
  for (int round = 0; round < 1000; ++round) {
    duv_ui_test::clear_console_store();
    g_state.stop = false;
    reset_stop_source(9000 + round);
    std::atomic<bool> watching{false};
    std::thread watcher([&watching] {
      watching = true;
      while (!g_state.stop.load()) std::this_thread::yield();
      log_line("TEST_WATCHER_SAW_STOP: " + format_stop_snapshot());
    });
    while (!watching.load()) std::this_thread::yield();
    duv_ui_test::click_button("Stop / Release HomePod");
    watcher.join();
    const std::string lines = duv_ui_test::console_store_text();
    const size_t watcher_at = lines.find("TEST_WATCHER_SAW_STOP: ");
    ASSERT_NE(watcher_at, std::string::npos) << lines;
    EXPECT_LT(lines.find("Stop / Release HomePod requested."), watcher_at) << "round " << round << ":\n" << lines;
    EXPECT_LT(lines.find("zeVAdez STOP_SOURCE: source=UserButton"), watcher_at) << "round " << round << ":\n" << lines;
    ASSERT_NE(lines.find("stop_source=UserButton", watcher_at), std::string::npos) << "round " << round << ":\n" << lines;
  }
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

TEST_F(PlayStopScan, ScanPublisherWritesTheListAndTheEndpointProofsIntoTheState) {
  const ScanPublisher publisher = window_scan_publisher();
  for (bool prefer : {true, false}) {
    g_state.prefer_ipv6 = prefer;
    EXPECT_EQ(publisher.prefer_ipv6(), prefer);
  }
  ReceiverRecord kitchen;
  kitchen.name = "Kitchen";
  publisher.publish_receivers({kitchen});
  {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    ASSERT_EQ(g_state.discovered_receivers.size(), 1u);
    EXPECT_EQ(g_state.discovered_receivers[0].name, "Kitchen");
  }
  bool m1_before = false;
  {
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    m1_before = snapshot_transport_chain_proof(g_state.control_session).m1;
  }
  TransportChainProof proof;
  proof.m7 = proof.m8 = true;
  proof.m7_text = "merged";
  proof.m8_text = "endpoint";
  proof.m1 = !m1_before;  // not the scan's to store
  publisher.publish_endpoint_proofs(proof);
  std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
  const TransportChainProof stored = snapshot_transport_chain_proof(g_state.control_session);
  EXPECT_TRUE(stored.m7 && stored.m8);
  EXPECT_EQ(stored.m7_text, "merged");
  EXPECT_EQ(stored.m8_text, "endpoint");
  EXPECT_EQ(stored.m1, m1_before);
  store_bonjour_endpoint_proofs(g_state.control_session, TransportChainProof{});
}

}  // namespace
