/*
 * Carries a result text from any thread to a window on the GTK thread. post_tone_test_result logs
 * the text and queues a heap copy with g_idle_add; the idle callback takes that copy over, opens
 * the window and frees it. The window keeps no reference to the copy, because the text buffer
 * holds its own.
 */
#include "ui/tone_result_window.h"

#include <memory>

#include "core/log.h"
#include "ui/display_text.h"
#include "ui/guarded_callback.h"
#include "ui/gui_widgets.h"

namespace {

constexpr int kWidth = 760;
constexpr int kHeight = 520;

GtkWidget* make_result_view(const std::string& text) {
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
  const std::string shown = make_display_text(text);
  // GTK requires valid UTF-8 here, hence the conversion first. The length is in bytes, not
  // characters.
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), shown.c_str(),
                           static_cast<gint>(shown.size()));
  return view;
}

void open_result_window(const std::string& text) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kToneResultWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  // Keeps the result above the main window, if there is one.
  if (g_gui.window != nullptr) gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(g_gui.window));

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(box), 8);
  GtkWidget* title = gtk_label_new("1000 Hz pure-tone test: exact 100-second payload math and result");
  gtk_label_set_xalign(GTK_LABEL(title), 0.0f);
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_hexpand(scroller, TRUE);
  gtk_widget_set_vexpand(scroller, TRUE);
  gtk_container_add(GTK_CONTAINER(scroller), make_result_view(text));
  gtk_box_pack_start(GTK_BOX(box), scroller, TRUE, TRUE, 0);

  GtkWidget* close = gtk_button_new_with_label("Close");
  // The swapped connection passes the window as first argument, so the click destroys the window
  // and not just the button.
  g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_widget_destroy), window);
  gtk_box_pack_start(GTK_BOX(box), close, FALSE, FALSE, 0);

  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
}

}  // namespace

void post_tone_test_result(const std::string& text) {
  log_line(text);
  auto copy = std::make_unique<std::string>(text);
  // release hands ownership to the idle callback; deleting the copy here would leave it a dangling
  // pointer.
  g_idle_add(show_tone_test_result_window, copy.release());
}

gboolean show_tone_test_result_window(gpointer text_copy) {
  // Takes ownership first, so the copy is freed on every way out. Returning FALSE matters as well:
  // a second run would use the deleted string.
  const std::unique_ptr<std::string> text(static_cast<std::string*>(text_copy));
  run_guarded_callback("tone test result window", [&] { open_result_window(*text); });
  return FALSE;
}
