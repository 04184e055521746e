// The console view in the real window: it follows the store with as little
// work as possible, cuts from its front what the store drops, freezes and
// thaws, copies to the clipboard, and shows cut UTF-8 instead of dropping it.
#include "ui/console_view.h"

#include <gtest/gtest.h>

#include <mutex>

#include "playback/app_state.h"
#include "ui_fixture.h"

namespace {

// Writes to the store alone, under the lock that guards it. The view does not change until the
// next refresh, which lets a test choose what one refresh has to show.
void store_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  append_compacted_log_line(g_state.compacted_log, line);
}

std::string view_text() { return visible_console_text(g_gui.log_buffer); }

// Counts what the view's buffer is asked to do.
struct BufferEdits {
  int inserts = 0;
  int deletes = 0;
  std::string inserted;
};

class ConsoleViewTest : public duv_ui_test::MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    if (HasFatalFailure()) return;
    // The pause flag is global and may be left over from another test; a paused view would ignore
    // the refreshes these tests rely on.
    g_state.console_paused = false;
    // The clear and the refresh come before the handlers are connected, so their own edits are not
    // counted.
    on_clear_log();
    refresh_gui_from_state();
    g_signal_connect(g_gui.log_buffer, "insert-text", G_CALLBACK(+[](GtkTextBuffer*, GtkTextIter*, gchar* text,
                                                                      gint length, gpointer data) {
                       auto* edits = static_cast<BufferEdits*>(data);
                       ++edits->inserts;
                       // The length is in bytes and the signal does not promise a terminating
                       // zero, so the text is appended by length.
                       edits->inserted.append(text, static_cast<size_t>(length));
                     }),
                     &edits_);
    g_signal_connect(g_gui.log_buffer, "delete-range",
                     G_CALLBACK(+[](GtkTextBuffer*, GtkTextIter*, GtkTextIter*, gpointer data) {
                       ++static_cast<BufferEdits*>(data)->deletes;
                     }),
                     &edits_);
  }
  // Both handlers write here. A test resets it just before the refresh it wants to measure.
  BufferEdits edits_;
};

TEST_F(ConsoleViewTest, NewLinesAreAppendedAsTheTailOnly) {
  store_line("first line");
  refresh_gui_from_state();
  store_line("second line");
  store_line("third line");
  edits_ = {};
  refresh_gui_from_state();
  // Two stored lines reach the buffer as one insert, so the cost of a refresh does not grow with
  // the number of new lines.
  EXPECT_EQ(edits_.inserts, 1);
  EXPECT_EQ(edits_.deletes, 0);
  EXPECT_EQ(edits_.inserted, "second line\nthird line\n");
  EXPECT_EQ(view_text(), "first line\nsecond line\nthird line\n");

  edits_ = {};
  refresh_gui_from_state();  // nothing new: the view is left alone
  EXPECT_EQ(edits_.inserts, 0);
  EXPECT_EQ(edits_.deletes, 0);
}

// A full store drops its oldest lines with every new one: the view cuts just
// those from its front and appends the new tail, never setting its whole text.
TEST_F(ConsoleViewTest, StorePastItsBudgetCutsTheFrontAndAppendsTheTail) {
  // The newline added to each line counts too: 999 + 1 = 1000 bytes, and 120 such lines make
  // 120000.
  const std::string filler(999, 'x');
  for (int i = 0; i < 120; ++i) store_line(filler);  // exactly the 120000-byte budget
  refresh_gui_from_state();
  EXPECT_EQ(view_text().size(), 120000u);
  // These 9 bytes with the newline would bring the store to 120009, so a whole 1000-byte line has
  // to leave the front.
  store_line("one more");  // the oldest line goes
  edits_ = {};
  refresh_gui_from_state();
  EXPECT_EQ(edits_.deletes, 1);
  EXPECT_EQ(edits_.inserts, 1);
  EXPECT_EQ(edits_.inserted, "one more\n");
  EXPECT_EQ(view_text(), duv_ui_test::console_store_text());

  // Lines that carry a newline of their own and characters beyond ASCII are cut whole.
  const std::string wide = "caf\xC3\xA9 " + std::string(600, 'y') + "\nsecond row";
  // Each entry takes 618 bytes with its final newline but only 617 characters, as é is two bytes.
  // 300 of them make 185400 bytes, so the filler lines are all pushed out and the front of the
  // store is made of these entries.
  for (int i = 0; i < 300; ++i) store_line(wide);
  refresh_gui_from_state();
  edits_ = {};
  store_line("last");
  refresh_gui_from_state();
  EXPECT_EQ(edits_.inserted, "last\n");
  EXPECT_EQ(view_text(), duv_ui_test::console_store_text());
}

TEST_F(ConsoleViewTest, ClearEmptiesTheViewAndLaterLinesShowAlone) {
  store_line("before clear");
  refresh_gui_from_state();
  on_clear_log();
  refresh_gui_from_state();
  EXPECT_EQ(view_text(), "");
  store_line("after clear");
  refresh_gui_from_state();
  EXPECT_EQ(view_text(), "after clear\n");
  // The end mark was dropped with the text; the next scroll makes it again.
  EXPECT_TRUE(duv_ui_test::pump_until([] { return g_gui.log_end_mark != nullptr; }));
}

TEST_F(ConsoleViewTest, StopLogFreezesTheViewAndResumeCatchesUp) {
  store_line("live line");
  // There is no refresh before this call: the pause itself brings the waiting line and its own
  // request line into the view, then freezes it.
  on_console_pause();
  EXPECT_TRUE(g_state.console_paused);
  const std::string frozen = view_text();
  EXPECT_NE(frozen.find("live line\n"), std::string::npos);
  EXPECT_NE(frozen.find("CONSOLE_LOG_PAUSE_REQUEST"), std::string::npos);
  // The store keeps taking lines during a pause; only the view stands still.
  store_line("while frozen");
  refresh_gui_from_state();
  EXPECT_EQ(view_text(), frozen);

  on_console_resume();
  EXPECT_FALSE(g_state.console_paused);
  // Read without a refresh in between, so the resume has to catch up by itself.
  const std::string thawed = view_text();
  const size_t frozen_at = thawed.find("while frozen\n");
  const size_t resume_at = thawed.find("CONSOLE_LOG_RESUME_REQUEST");
  ASSERT_NE(frozen_at, std::string::npos);
  ASSERT_NE(resume_at, std::string::npos);
  // The line held back during the pause keeps its place in time, ahead of the resume's own line.
  EXPECT_LT(frozen_at, resume_at);
  EXPECT_EQ(thawed, duv_ui_test::console_store_text());
}

TEST_F(ConsoleViewTest, CopyLogTakesTheStoreAndCopyVisibleTheFrozenView) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const auto clipboard_text = [&] {
    // Waits in the main loop for the clipboard's owner and returns a string to be freed, or null
    // when there is no text. Null becomes an empty string, so a failed copy fails the search
    // instead of crashing.
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
  };
  store_line("shown line");
  on_console_pause();
  store_line("hidden while frozen");
  copy_full_log();
  EXPECT_NE(clipboard_text().find("hidden while frozen"), std::string::npos);
  copy_visible_log();
  const std::string visible = clipboard_text();
  EXPECT_NE(visible.find("shown line"), std::string::npos);
  EXPECT_EQ(visible.find("hidden while frozen"), std::string::npos);
  // Leaves the global pause flag off again.
  on_console_resume();
}

TEST_F(ConsoleViewTest, CutUtf8LinesAreShownWithAReplacementNotDropped) {
  store_line("name=Caf\xC3\xA9 ok");
  store_line("cut=\xE2\x82 end");
  refresh_gui_from_state();
  // E2 82 is a three-byte character without its last byte. Each of the two bytes becomes its own
  // U+FFFD, while the complete C3 A9 passes unchanged.
  EXPECT_EQ(view_text(), "name=Caf\xC3\xA9 ok\ncut=\xEF\xBF\xBD\xEF\xBF\xBD end\n");
}

// Builds a click near the top left of the text area. The caller frees it with gdk_event_free,
// which also drops the window reference, hence the g_object_ref. The log view has to be realized,
// or it has no text window yet.
GdkEvent* button_event(GdkEventType type, guint button) {
  GdkEvent* event = gdk_event_new(type);
  event->button.window =
      GDK_WINDOW(g_object_ref(gtk_text_view_get_window(GTK_TEXT_VIEW(g_gui.log_view), GTK_TEXT_WINDOW_TEXT)));
  event->button.button = button;
  event->button.x = 5;
  event->button.y = 5;
  event->button.time = GDK_CURRENT_TIME;
  // An event made by hand has no device; this gives it the seat's pointer, as a real click would
  // have.
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  return event;
}

// GTK puts an open menu in a toplevel window of its own, so it is found among the toplevels and
// not inside the main window. Returns null when no menu is visible.
GtkWidget* shown_menu() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_visible(child)) found = child;
  }
  g_list_free(windows);
  return found;
}

TEST_F(ConsoleViewTest, OnlyASingleRightClickOpensTheMenu) {
  struct Case {
    GdkEventType type;
    guint button;
    bool handled;
  };
  // Button 1 is the left one and 3 the right. The right click comes last, so the menu examined
  // below is the one it opened.
  const Case cases[] = {{GDK_BUTTON_PRESS, 1, false}, {GDK_2BUTTON_PRESS, 1, false}, {GDK_BUTTON_PRESS, 3, true}};
  for (const Case& c : cases) {
    GdkEvent* event = button_event(c.type, c.button);
    // TRUE means the handler took the event; FALSE lets GTK go on with its normal handling of the
    // click.
    EXPECT_EQ(show_log_popup(g_gui.log_view, &event->button, nullptr) == TRUE, c.handled) << c.button;
    gdk_event_free(event);
  }
  GtkWidget* menu = nullptr;
  ASSERT_TRUE(duv_ui_test::pump_until([&] { return (menu = shown_menu()) != nullptr; }));
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  std::vector<std::string> labels;
  std::vector<bool> sensitive;
  for (GList* item = items; item != nullptr; item = item->next) {
    labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item->data)));
    sensitive.push_back(gtk_widget_get_sensitive(GTK_WIDGET(item->data)));
  }
  g_list_free(items);
  EXPECT_EQ(labels, (std::vector<std::string>{"Clear Log", "Stop Log", "Resume Log", "Copy to clipboard"}));
  // Only "Resume Log" is greyed out, because the console is not paused here.
  EXPECT_EQ(sensitive, (std::vector<bool>{true, true, false, true}));
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
  // Waits until the menu is really gone, so that it is not still open when the test ends.
  EXPECT_TRUE(duv_ui_test::pump_until([] { return shown_menu() == nullptr; }));
}

}  // namespace
