/*
 * Defines the one set of widget handles, null until the window is built, and small readers that
 * answer empty, false or -1 when their widget is missing.
 */
#include "ui/gui_widgets.h"

GuiWidgets g_gui;

std::string read_entry_text(GtkWidget* entry) {
  if (entry == nullptr || !GTK_IS_ENTRY(entry)) return {};
  const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
  return text != nullptr ? std::string(text) : std::string();
}

bool is_toggle_on(GtkWidget* toggle) {
  return toggle != nullptr && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(toggle)) == TRUE;
}

int active_combo_row(GtkWidget* combo) {
  return combo != nullptr ? gtk_combo_box_get_active(GTK_COMBO_BOX(combo)) : -1;
}

std::string quoted(const char* text) { return std::string("\"") + text + "\""; }
