#pragma once
// The one main window: style sheet, every control and its signal, the two GUI
// timers. Fills g_gui. GTK thread only, after GTK initialisation.
#include <gtk/gtk.h>

inline constexpr int kMainWindowWidth = 1320;
inline constexpr int kMainWindowHeight = 850;

void install_css();
[[nodiscard]] GtkWidget* make_control_flow_box();
[[nodiscard]] GtkWidget* make_labelled_control(GtkWidget* control, const char* label);
gboolean draw_separator(GtkWidget* widget, cairo_t* cr, gpointer unused);
// Builds the window into g_gui, writes the start-up lines, installs the timers
// and shows everything; the caller runs the main loop.
void build_main_window();
