#pragma once
// Initialises GTK, builds the main window and runs the main loop on the calling
// thread. When the loop returns (the window was destroyed) it raises the
// GtkMainExit stop request, joins the scan thread and then the playback worker,
// and returns 0; should the joins outlast their bound, the process ends with
// exit code 0 from the exit deadline's watch (see exit_deadline.h). Returns 1
// when GTK cannot be initialised (no display), after one line on standard
// error that names the display asked for.
[[nodiscard]] int run_gui_main(int argc, char** argv);

// gtk_init_check that keeps LC_NUMERIC at "C": numbers in log lines, CSV and
// JSON are always written with a decimal point. False when GTK cannot start.
[[nodiscard]] bool init_gtk_keeping_numeric_locale(int* argc, char*** argv);
