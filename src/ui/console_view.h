#pragma once
// The console log view and the receiver list: both follow g_state through the
// 250 ms refresh, touching the text views only when their text changed.
#include <gtk/gtk.h>

#include <string>

// The view's step for one refresh, from what it shows and the store's text.
enum class ConsoleUpdate { Keep, AppendAll, AppendTail, ReplaceAll };
[[nodiscard]] ConsoleUpdate choose_console_update(const std::string& shown, const std::string& fresh);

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
