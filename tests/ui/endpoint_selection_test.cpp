// "Refresh WASAPI Endpoints" against a real PulseAudio daemon with null sinks:
// the lines and combo rows follow the server's list, the default output's row
// is selected, and without a server the combo keeps its single default row.
#include "ui/endpoint_selection.h"

#include <gtest/gtest.h>

#include "support/pulse_test_daemon.h"
#include "ui_fixture.h"

namespace {

using EndpointSelection = duv_ui_test::LoggedWindowTest;

TEST_F(EndpointSelection, RefreshListsTheServersOutputsAndSelectsTheDefault) {
  duv_test::PulseTestDaemon daemon({{"first", "s16le", 44100, 2, "A"}, {"second", "s16le", 48000, 2, "B"}});
  ASSERT_TRUE(daemon.ready());
  ASSERT_EQ(daemon.pactl({"set-default-sink", "second"}).exit_code, 0);
  duv_ui_test::click_button("Refresh WASAPI Endpoints");

  const std::string lines = logged();
  const size_t count = lines.find("Refresh WASAPI Endpoints: count=2");
  const size_t first = lines.find("\n  [0] A log_utc=");
  const size_t second = lines.find("\n  [1] B (default) log_utc=");
  ASSERT_NE(count, std::string::npos) << lines;
  ASSERT_NE(first, std::string::npos) << lines;
  ASSERT_NE(second, std::string::npos) << lines;
  EXPECT_LT(count, first);
  EXPECT_LT(first, second);
  EXPECT_EQ(duv_ui_test::combo_row_texts(g_gui.endpoint_combo),
            (std::vector<std::string>{"Default Windows Output", "[0] A", "[1] B (default)"}));
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(g_gui.endpoint_combo)), 2);
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  ASSERT_EQ(g_state.wasapi_endpoints.size(), 2u);
  EXPECT_EQ(g_state.wasapi_endpoints[1].endpoint_id, "second");
}

TEST_F(EndpointSelection, WithoutASoundServerOnlyTheDefaultRowRemains) {
  {
    duv_test::PulseTestDaemon daemon({{"only", "s16le", 44100, 2, "Only"}});
    ASSERT_TRUE(daemon.ready());
    duv_ui_test::click_button("Refresh WASAPI Endpoints");
    ASSERT_EQ(duv_ui_test::combo_row_texts(g_gui.endpoint_combo).size(), 2u);
  }
  const duv_test::ScopedEnv nowhere("PULSE_SERVER", "unix:/nonexistent/duv-no-daemon/native");
  duv_ui_test::clear_console_store();
  duv_ui_test::click_button("Refresh WASAPI Endpoints");
  EXPECT_NE(logged().find("Refresh WASAPI Endpoints: count=0"), std::string::npos) << logged();
  EXPECT_NE(logged().find("Refresh WASAPI Endpoints: sound server unavailable"), std::string::npos) << logged();
  EXPECT_EQ(duv_ui_test::combo_row_texts(g_gui.endpoint_combo), (std::vector<std::string>{"Default Windows Output"}));
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(g_gui.endpoint_combo)), 0);
}

// Names that are not UTF-8 still get their row (GTK would drop the text), and
// of two outputs marked default the later one is selected.
TEST_F(EndpointSelection, RowsShowEveryNameAndTheLastDefault) {
  {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    g_state.wasapi_endpoints = {{"a", "Speaker \xFF\xFE", true, true}, {"b", "Kopfh\xF6rer", true, true},
                                {"c", "Plain", false, true}};
  }
  refill_endpoint_combo();
  EXPECT_EQ(duv_ui_test::combo_row_texts(g_gui.endpoint_combo),
            (std::vector<std::string>{"Default Windows Output", "[0] Speaker \xEF\xBF\xBD\xEF\xBF\xBD (default)",
                                      "[1] Kopfh\xEF\xBF\xBDrer (default)", "[2] Plain"}));
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(g_gui.endpoint_combo)), 2);
}

}  // namespace
