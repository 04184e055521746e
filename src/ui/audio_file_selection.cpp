/*
 * Lets the user pick an audio file and publishes the choice. The chooser returns a path,
 * browse_audio_file stores its raw bytes in g_state under settings_mutex, and the label, tooltip
 * and log line then get a converted copy. An empty path means no choice, so a cancelled dialog
 * leaves the earlier path and label as they were.
 */
#include "ui/audio_file_selection.h"

#include <gtk/gtk.h>

#include <array>
#include <mutex>

#include "core/log.h"
#include "playback/app_state.h"
#include "ui/display_text.h"
#include "ui/gui_widgets.h"

namespace {

constexpr std::array<const char*, 6> kAudioExtensions{".wav", ".mp3", ".flac", ".m4a", ".aac", ".ogg"};

// Extensions match in any letter case, as users name their files.
gboolean has_audio_extension(const GtkFileFilterInfo* info, gpointer) {
  if (info->display_name == nullptr) return FALSE;
  // The lowered copy is owned here and freed below: "Song.FLAC" becomes "song.flac" and matches
  // ".flac".
  gchar* lower = g_utf8_strdown(info->display_name, -1);
  bool match = false;
  for (const char* extension : kAudioExtensions) match = match || g_str_has_suffix(lower, extension);
  g_free(lower);
  return match ? TRUE : FALSE;
}

void add_filters(GtkFileChooser* chooser) {
  GtkFileFilter* audio = gtk_file_filter_new();
  gtk_file_filter_set_name(audio, "Audio Files");
  gtk_file_filter_add_custom(audio, GTK_FILE_FILTER_DISPLAY_NAME, has_audio_extension, nullptr, nullptr);
  gtk_file_chooser_add_filter(chooser, audio);
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All Files");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(chooser, all);
  // The audio filter is in force when the dialog opens; "All Files" remains for files with other
  // extensions.
  gtk_file_chooser_set_filter(chooser, audio);
}

}  // namespace

std::string open_audio_file_dialog() {
  GtkWindow* parent = g_gui.window != nullptr ? GTK_WINDOW(g_gui.window) : nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Browse Audio", parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  add_filters(chooser);
  std::string path;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    gchar* chosen = gtk_file_chooser_get_filename(chooser);
    // The name can be null even after "_Open"; the path then stays empty and reads as a cancel.
    // g_free accepts null, so one call serves both cases.
    if (chosen != nullptr) path = chosen;
    g_free(chosen);
  }
  gtk_widget_destroy(dialog);
  return path;
}

void browse_audio_file() {
  const std::string path = open_audio_file_dialog();
  if (path.empty()) {
    log_line("Browse Audio cancelled or no file selected.");
    return;
  }
  {
    // The lock covers the assignment alone, so the widget work and logging below run without it.
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    g_state.audio_file_path = path;
  }
  update_audio_path_label(path, "browse_selected");
  log_line("Selected audio file full path (UTF-8): " + make_display_text(path));
}

void update_audio_path_label(const std::string& path, const char* reason) {
  if (g_gui.audio_path_label == nullptr) return;
  const std::string shown = path.empty() ? std::string("No audio file selected") : make_display_text(path);
  // Set as plain text, not markup, so a "&" or "<" in a file name shows as itself.
  gtk_label_set_text(GTK_LABEL(g_gui.audio_path_label), shown.c_str());
  gtk_widget_set_tooltip_text(g_gui.audio_path_label, shown.c_str());
  log_line(std::string("duVUrav_RC3A AUDIO_FILE_FULL_PATH_GUI: reason=") + (reason != nullptr ? reason : "unknown") +
           " path_utf8=\"" + shown + "\" full_path_visible=true selectable=true wrap=true ellipsize=false");
}
