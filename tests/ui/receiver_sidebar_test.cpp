// The receiver list in the real window: the 250 ms refresh shows one line per
// receiver, and a double click on a line fills the fields from that receiver
// and switches to loopback capture; other clicks fill nothing.
#include "ui/receiver_sidebar.h"

#include <gtest/gtest.h>

#include <mutex>

#include "playback/app_state.h"
#include "ui/console_view.h"
#include "ui_fixture.h"

namespace {

// Builds receiver records by hand and checks them at two levels. The plain text test calls the
// endpoint and nickname helpers alone, without a window. The window tests seed
// g_state.discovered_receivers under settings_mutex and work on the text buffer that shows them. A
// click is a made-up GDK event handed straight to the button handler, so no pointer moves; its
// effects are then read from the entries, the combos, the text selection and the console store.
// The list must be refreshed and laid out before a click is aimed, because the click's position
// comes from the line's place in the view.
ReceiverRecord receiver(const char* name, const char* host, const char* address, uint16_t port) {
  ReceiverRecord record;
  record.name = name;
  record.host = host;
  // A null address leaves addrs empty, which is the case whose endpoint text must be empty even
  // though a port is set.
  if (address != nullptr) record.addrs.push_back(address);
  record.raop_port = port;
  return record;
}

TEST(ReceiverSidebarText, EndpointAndNicknameFallBackInOrder) {
  struct Case {
    ReceiverRecord record;
    std::string endpoint;
    std::string nickname;
  };
  // Each row drops one more source: a port of 0 reads as 7000, an empty name falls back to the
  // host, and with neither name nor address both texts are empty. The address is not checked for
  // form, so "not-an-address" still gets its port.
  const Case cases[] = {
      {receiver("Kitchen", "kitchen.local.", "192.168.1.20", 7000), "192.168.1.20:7000", "Kitchen"},
      {receiver("", "den.local.", "not-an-address", 0), "not-an-address:7000", "den.local."},
      {receiver("", "", nullptr, 7000), "", ""},
      // Names read from the network may be cut mid-character: kept as bytes here,
      // made valid only where they are shown.
      {receiver("Caf\xC3\xA9", "", "10.0.0.5", 5000), "10.0.0.5:5000", "Caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(receiver_endpoint_text(c.record, false), c.endpoint);
    EXPECT_EQ(receiver_nickname_text(c.record), c.nickname);
  }
}

class ReceiverSidebar : public duv_ui_test::MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // seeding would go on with no window built.
    if (HasFatalFailure()) return;
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    // The third name holds E2 82, the first two bytes of a three-byte UTF-8 character, followed by
    // a space. GTK text must be valid UTF-8, so the refresh has to repair it before showing it.
    g_state.discovered_receivers = {receiver("Lounge", "", "192.168.1.10", 7000),
                                    receiver("Office", "", "192.168.1.11", 7000),
                                    receiver("Bad \xE2\x82 name", "", "192.168.1.12", 7001)};
    clear_compacted_log(g_state.compacted_log);
  }
  void TearDown() override {
    // g_state outlives the test, so receivers left here would show up in the next window's list.
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    g_state.discovered_receivers.clear();
  }
  duv_test::ScopedEnv verbose_{"ZEVADEZ_GUI_VERBOSE_LOG", "1"};
};

// Builds a button event aimed at the middle of a zero-based line. The caller frees it with
// gdk_event_free.
GdkEvent* click_on_line(GdkEventType type, guint button, int line) {
  GtkTextView* view = GTK_TEXT_VIEW(g_gui.receiver_view);
  GtkTextIter at;
  gtk_text_buffer_get_iter_at_line(g_gui.receiver_buffer, &at, line);
  int y = 0;
  int height = 0;
  // The range comes in buffer coordinates, while a button event carries window coordinates, hence
  // the conversion below. With y = 20 and height = 18 the aim is buffer row 29.
  gtk_text_view_get_line_yrange(view, &at, &y, &height);
  int window_x = 0;
  int window_y = 0;
  gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_WIDGET, 10, y + height / 2, &window_x, &window_y);
  GdkEvent* event = gdk_event_new(type);
  // gdk_event_free drops a reference on the event's window, so the event needs one of its own.
  event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(g_gui.receiver_view)));
  event->button.button = button;
  event->button.x = window_x;
  event->button.y = window_y;
  return event;
}

std::string selected_text() {
  GtkTextIter start;
  GtkTextIter end;
  // Without a selection the result is empty, which fails the caller's prefix check instead of
  // passing by chance.
  if (!gtk_text_buffer_get_selection_bounds(g_gui.receiver_buffer, &start, &end)) return {};
  gchar* text = gtk_text_buffer_get_text(g_gui.receiver_buffer, &start, &end, FALSE);
  std::string result = text;
  g_free(text);
  return result;
}

TEST_F(ReceiverSidebar, DoubleClickOnALineFillsTheFieldsAndPicksLoopback) {
  refresh_gui_from_state();
  duv_ui_test::pump_pending();  // lets the view lay out its lines before we aim at one
  const std::string shown = visible_console_text(g_gui.receiver_buffer);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(shown.rfind("[0] ", 0), 0u) << shown;
  EXPECT_NE(shown.find("\n[2] "), std::string::npos) << shown;
  // EF BF BD is U+FFFD, the replacement character, in UTF-8.
  EXPECT_NE(shown.find("\xEF\xBF\xBD"), std::string::npos) << "the cut name is shown, not dropped: " << shown;
  // Moves the profile off row 0 first, so that finding row 0 after the double click proves that
  // the click changed it.
  gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.buffer_policy_combo), 1);

  struct Case {
    GdkEventType type;
    guint button;
    bool handled;
  };
  // A single left press and a double right press each miss one half of the condition; both aim at
  // a line that does have a receiver.
  const Case ignored[] = {{GDK_BUTTON_PRESS, 1, false}, {GDK_2BUTTON_PRESS, 3, false}};
  for (const Case& c : ignored) {
    GdkEvent* event = click_on_line(c.type, c.button, 1);
    EXPECT_FALSE(on_receiver_view_button_press(g_gui.receiver_view, &event->button, nullptr));
    gdk_event_free(event);
  }
  EXPECT_EQ(read_entry_text(g_gui.ip_entry), "");

  GdkEvent* event = click_on_line(GDK_2BUTTON_PRESS, 1, 1);
  EXPECT_TRUE(on_receiver_view_button_press(g_gui.receiver_view, &event->button, nullptr));
  gdk_event_free(event);
  EXPECT_EQ(read_entry_text(g_gui.ip_entry), "192.168.1.11:7000");
  EXPECT_EQ(read_entry_text(g_gui.nickname_entry), "Office");
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(g_gui.source_combo)), 1);
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(g_gui.buffer_policy_combo)), 0);
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(g_gui.endpoint_combo)), 0);
  // The filled receiver's whole line starts the selection, so the user sees which one was taken.
  EXPECT_EQ(selected_text().rfind("[1] ", 0), 0u) << selected_text();
  const std::string lines = duv_ui_test::console_store_text();
  EXPECT_NE(lines.find("WIP016H_RECEIVER_DOUBLE_CLICK_AUTOFILL: double_click_only=true index=1 node_name=\"Office\" "
                       "endpoint=\"192.168.1.11:7000\" prefer_ipv6=false"),
            std::string::npos)
      << lines;
}

TEST_F(ReceiverSidebar, IndexWithoutAReceiverChangesNothing) {
  // SetUp seeds indexes 0 to 2, so 7 lies past the end and must be refused before any field is
  // touched.
  autofill_from_receiver(7, 7);
  EXPECT_EQ(read_entry_text(g_gui.ip_entry), "");
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(g_gui.source_combo)), 0);
  EXPECT_NE(duv_ui_test::console_store_text().find("WIP016H_RECEIVER_DOUBLE_CLICK_SELECT_IGNORED: reason=index_out_of_range index=7"),
            std::string::npos);
}

}  // namespace
