#pragma once
// Initialises GTK, builds the main window and runs the main loop on the calling
// thread; on return raises the GtkMainExit stop request, joins the scan thread
// and then the playback worker, and returns 0.
[[nodiscard]] int run_gui_main(int argc, char** argv);
