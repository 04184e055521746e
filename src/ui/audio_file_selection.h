#pragma once
// Choosing the audio file: GTK's file chooser and the path label under the
// meter. A file name is the file system's own bytes and need not be UTF-8:
// g_state keeps those bytes (so the file still opens), and only what a widget
// or a log line shows is made valid UTF-8. GTK thread only.
#include <string>

// Runs the chooser modally; the chosen file's absolute path as the file
// system's bytes, or empty when the dialog was cancelled.
[[nodiscard]] std::string open_audio_file_dialog();
// The "Browse Audio" body: a chosen file becomes the next session's audio file.
void browse_audio_file();
// Shows a path (or "No audio file selected") in the label and its tooltip and
// logs it; a null reason reads "unknown".
void update_audio_path_label(const std::string& path, const char* reason);
