#pragma once
// The console log view and the receiver list: both follow g_state through the
// 250 ms refresh, touching the text views only when their text changed. The
// log view appends the store's new lines and cuts the ones it dropped from
// its front; only a view that lost track (a new window, lines dropped before
// it saw them) is filled anew.
#include <gtk/gtk.h>

#include <string>

void refresh_gui_from_state();
gboolean scroll_log_to_end(gpointer unused);
gboolean show_log_popup(GtkWidget* widget, GdkEventButton* event, gpointer unused);

void on_clear_log();
void on_console_pause();
void on_console_resume();
void copy_full_log();
void copy_visible_log();
// The buffer's whole text, hidden text excluded; empty for a missing buffer.
[[nodiscard]] std::string visible_console_text(GtkTextBuffer* buffer);
// The receiver list as the sidebar shows it: "[i] <record>\n" per receiver.
// Caller holds g_state.settings_mutex.
[[nodiscard]] std::string build_receiver_text_locked();
