// The tone test's verdict posted from a worker thread through the worker's
// result hook opens its own window on the GTK thread, with the whole text.
#include "ui/tone_result_window.h"

#include <gtest/gtest.h>

#include <thread>

#include "playback/worker/tone_result_sink.h"
#include "sources/tone_report.h"
#include "ui_fixture.h"

namespace {

// Collects the text shown in a result window and checks the way it gets there: a worker thread
// publishes the text, and the main loop, pumped by the test on the GTK thread, opens the window.
// The worker is joined before any pumping, so publishing must not wait for the window, and the
// text must outlive the thread that posted it. The tests then compare the window's content with
// the published string.
std::string text_of(GtkWidget* window) {
  std::string found;
  std::vector<GtkWidget*> pending{window};
  // Walks the widget tree with a stack instead of recursion and stops at the first text view that
  // holds any text.
  while (!pending.empty() && found.empty()) {
    GtkWidget* widget = pending.back();
    pending.pop_back();
    if (GTK_IS_TEXT_VIEW(widget)) {
      GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
      GtkTextIter start;
      GtkTextIter end;
      gtk_text_buffer_get_bounds(buffer, &start, &end);
      gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
      found = text;
      g_free(text);
    } else if (GTK_IS_CONTAINER(widget)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
      for (GList* c = children; c != nullptr; c = c->next) pending.push_back(GTK_WIDGET(c->data));
      // Frees only the list; the widgets still belong to their container.
      g_list_free(children);
    }
  }
  return found;
}

using ToneResultWindow = duv_ui_test::LoggedWindowTest;

TEST_F(ToneResultWindow, ConcurrencyWorkerPostOpensTheResultWindow) {
  ToneTestResult result;
  // The figures agree with each other: 12529 packets of 352 frames make 4410208, and less the 208
  // padding frames that is 4410000, or 100 s at 44100 Hz.
  result.generated_tone_frames = 4410000;
  result.accepted_packets = 12529;
  result.pad_frames = 208;
  result.transport_drained = true;
  const std::string text = format_tone_test_result(result);
  // Makes sure that the window found later is the one this post opened.
  ASSERT_EQ(duv_ui_test::find_toplevel(kToneResultWindowTitle), nullptr);

  // The window registered its presenter when it was built; the worker only publishes.
  std::thread worker([&] { publish_tone_test_result(text); });
  worker.join();
  GtkWidget* window = nullptr;
  ASSERT_TRUE(duv_ui_test::pump_until([&] {
    window = duv_ui_test::find_toplevel(kToneResultWindowTitle);
    // A window can be listed before it is on screen, so being mapped is required too.
    return window != nullptr && gtk_widget_get_mapped(window);
  }));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(window)), GTK_WINDOW(g_gui.window));
  EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(window)));
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(GTK_WINDOW(window), &width, &height);
  EXPECT_EQ(width, 760);
  EXPECT_EQ(height, 520);
  EXPECT_EQ(text_of(window), text);
  EXPECT_NE(text.find("verdict=PASS"), std::string::npos);
  EXPECT_NE(duv_ui_test::console_store_text().find("PURE_TONE_TEST_RESULT:"), std::string::npos);

  // Each result opens its own window; Close ends only its own.
  std::thread second([&] { publish_tone_test_result(text); });
  second.join();
  ASSERT_TRUE(duv_ui_test::pump_until([&] {
    int shown = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
      // An untitled top-level window returns a null title, which must not reach std::string.
      if (title != nullptr && std::string(title) == kToneResultWindowTitle) ++shown;
    }
    g_list_free(windows);
    return shown == 2;
  }));
  // The extra reference keeps the widget's memory valid after Close, so its visibility can still
  // be read.
  g_object_ref(window);
  gtk_button_clicked(GTK_BUTTON(duv_ui_test::find_button(window, "Close")));
  EXPECT_FALSE(gtk_widget_get_visible(window));
  g_object_unref(window);
  GtkWidget* other = duv_ui_test::find_toplevel(kToneResultWindowTitle);
  ASSERT_NE(other, nullptr);
  // Building the next main window destroys only the old main window, so this one has to be removed
  // here.
  gtk_widget_destroy(other);
}

}  // namespace
