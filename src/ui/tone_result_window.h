#pragma once
// The tone test's verdict reaches the user as its own window. The worker hands
// the result text over; the window is built later on the GTK thread.
#include <gtk/gtk.h>

#include <string>

inline constexpr const char* kToneResultWindowTitle = "WIP016H11 1000 Hz / 100 s Test Result";

// Any thread: logs the text and queues a one-shot idle callback that opens the
// result window on the GTK thread with an owned copy of the text.
void post_tone_test_result(const std::string& text);
// GTK thread, as that idle callback: builds the window from the copy (a
// heap std::string it deletes) and returns FALSE so the idle source ends.
gboolean show_tone_test_result_window(gpointer text_copy);
