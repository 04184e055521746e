#pragma once
// The handles of the widgets that handlers, timers and idle callbacks need after
// start-up. Written once while the main window is built, then read; GTK thread only.
#include <gtk/gtk.h>

#include <string>

struct GuiWidgets {
  GtkWidget* window = nullptr;
  GtkWidget* main_box = nullptr;
  GtkWidget* level_meter = nullptr;
  GtkWidget* audio_path_label = nullptr;
  GtkWidget* ip_entry = nullptr;
  GtkWidget* nickname_entry = nullptr;
  GtkWidget* scan_seconds_spin = nullptr;
  GtkWidget* airplay_timeout_spin = nullptr;
  GtkWidget* volume_scale = nullptr;
  GtkWidget* volume_value_label = nullptr;
  GtkWidget* tone_toggle = nullptr;
  GtkWidget* copy_log_button = nullptr;
  GtkWidget* source_combo = nullptr;
  GtkWidget* buffer_policy_combo = nullptr;
  GtkWidget* audio_mode_combo = nullptr;
  GtkWidget* rtp_pt_combo = nullptr;
  GtkWidget* tone_channel_combo = nullptr;
  GtkWidget* endpoint_combo = nullptr;
  GtkWidget* alac_backend_combo = nullptr;
  GtkWidget* prefer_ipv6_check = nullptr;
  GtkWidget* diag_log_check = nullptr;
  GtkWidget* loop_check = nullptr;
  GtkWidget* pt106_lab_check = nullptr;
  GtkWidget* hidden_t103_check = nullptr;
  GtkWidget* content_row = nullptr;
  GtkWidget* receiver_view = nullptr;
  GtkTextBuffer* receiver_buffer = nullptr;
  GtkWidget* separator = nullptr;
  GtkWidget* log_view = nullptr;
  GtkTextBuffer* log_buffer = nullptr;
  GtkWidget* log_scroller = nullptr;
  GtkTextMark* log_end_mark = nullptr;
};

extern GuiWidgets g_gui;

// The entry's text; empty when GTK gives none (or there is no entry).
[[nodiscard]] std::string read_entry_text(GtkWidget* entry);
// Whether a check or toggle button is on; false when there is none.
[[nodiscard]] bool is_toggle_on(GtkWidget* toggle);
// The combo's active row; -1 when nothing is selected or there is no combo.
[[nodiscard]] int active_combo_row(GtkWidget* combo);
// The text between double quotes, as the key=value lines print names.
[[nodiscard]] std::string quoted(const char* text);
