#include "ui/gui_widgets.h"

GuiWidgets g_gui;

std::string read_entry_text(GtkWidget* entry) {
  if (entry == nullptr || !GTK_IS_ENTRY(entry)) return {};
  const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
  return text != nullptr ? std::string(text) : std::string();
}
