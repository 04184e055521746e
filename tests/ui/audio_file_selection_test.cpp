// "Browse Audio" through GTK's real file chooser: the chosen file's own path
// bytes are kept (a name that is not UTF-8 still opens) while the label and
// the lines show valid UTF-8; a cancel keeps the earlier file.
#include "ui/audio_file_selection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "playback/app_state.h"
#include "ui/display_text.h"
#include "ui_fixture.h"

namespace {

// Answers the chooser once it shows: picks `path` (empty: cancels) and
// records the dialog's title and filters on the way.
struct ChooserAnswer {
  std::string path;
  std::string title;
  std::vector<std::string> filters;
  std::string active_filter;
  // Tells browse_answering whether the timeout removed itself: it is set on the one path that
  // returns G_SOURCE_REMOVE.
  bool answered = false;
};

// Runs every 20 ms in the main loop while the click waits for the dialog. Each tick does as much
// as the dialog allows and returns G_SOURCE_CONTINUE until it can respond.
gboolean answer_chooser(gpointer data) {
  auto* answer = static_cast<ChooserAnswer*>(data);
  GtkWidget* dialog = duv_ui_test::find_toplevel("Browse Audio");
  if (dialog == nullptr || !gtk_widget_get_mapped(dialog)) return G_SOURCE_CONTINUE;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // An empty title marks the first tick that sees the dialog, so the filters are recorded and the
  // file is requested once; later ticks only wait for the selection.
  if (answer->title.empty()) {
    answer->title = gtk_window_get_title(GTK_WINDOW(dialog));
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* f = filters; f != nullptr; f = f->next) answer->filters.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    // The caller owns the list but not the filters in it, so only the list is freed.
    g_slist_free(filters);
    answer->active_filter = gtk_file_filter_get_name(gtk_file_chooser_get_filter(chooser));
    if (!answer->path.empty()) gtk_file_chooser_set_filename(chooser, answer->path.c_str());
  }
  if (!answer->path.empty()) {
    // The chooser loads the folder in the background; answer once it holds the file.
    gchar* chosen = gtk_file_chooser_get_filename(chooser);
    // The name is null while nothing is selected. The comparison is byte for byte, so a name that
    // is not UTF-8 has to come back unchanged.
    const bool ready = chosen != nullptr && answer->path == chosen;
    g_free(chosen);
    if (!ready) return G_SOURCE_CONTINUE;
  }
  answer->answered = true;
  gtk_dialog_response(GTK_DIALOG(dialog), answer->path.empty() ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
  return G_SOURCE_REMOVE;
}

// The timeout has to be in place before the click, which returns only when the dialog has ended.
void browse_answering(ChooserAnswer& answer) {
  const guint source = g_timeout_add(20, answer_chooser, &answer);
  duv_ui_test::click_button("Browse Audio");
  // An unanswered timeout still points at the caller's answer and would fire after that is gone.
  // An answered one has already removed itself, and removing its id again would make GLib
  // complain.
  if (!answer.answered) g_source_remove(source);
}

std::string stored_audio_path() {
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  return g_state.audio_file_path;
}

class AudioFileSelection : public duv_ui_test::LoggedWindowTest {
 protected:
  void SetUp() override {
    LoggedWindowTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before the state is used.
    if (HasFatalFailure()) return;
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    // The application state is global: without this a path from an earlier test could pass for the
    // one chosen here.
    g_state.audio_file_path.clear();
  }
};

TEST_F(AudioFileSelection, NameThatIsNotUtf8IsKeptAsItsBytesAndShownValid) {
  // Latin-1 "Café" as a Linux file system holds it: the bytes GTK would refuse to show.
  const std::filesystem::path file = cwd_.path() / "Caf\xE9 tone.wav";
  // The temporary stream closes at the end of the statement, so the file exists before the chooser
  // looks for it.
  std::ofstream(file) << "RIFF";
  ChooserAnswer answer;
  answer.path = file.string();
  browse_answering(answer);
  ASSERT_TRUE(answer.answered);
  EXPECT_EQ(answer.title, "Browse Audio");
  EXPECT_EQ(answer.filters, (std::vector<std::string>{"Audio Files", "All Files"}));
  EXPECT_EQ(answer.active_filter, "Audio Files");

  const std::string stored = stored_audio_path();
  EXPECT_EQ(stored, file.string());
  EXPECT_TRUE(std::ifstream(stored).good()) << "the stored path opens the file";
  const std::string shown = gtk_label_get_text(GTK_LABEL(g_gui.audio_path_label));
  EXPECT_TRUE(g_utf8_validate(shown.c_str(), -1, nullptr));
  EXPECT_EQ(shown, make_display_text(file.string()));
  // The byte E9 opens a three-byte sequence in UTF-8, but a space follows it. That one byte is
  // shown as U+FFFD (EF BF BD) and the rest of the name stays as it is.
  EXPECT_NE(shown.find("Caf\xEF\xBF\xBD tone.wav"), std::string::npos) << shown;
  const std::string lines = logged();
  EXPECT_NE(lines.find("duVUrav_RC3A AUDIO_FILE_FULL_PATH_GUI: reason=browse_selected path_utf8=\"" + shown +
                       "\" full_path_visible=true selectable=true wrap=true ellipsize=false"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("Selected audio file full path (UTF-8): " + shown), std::string::npos);
}

TEST_F(AudioFileSelection, CancelKeepsTheEarlierFile) {
  const std::filesystem::path file = cwd_.path() / "Песня 歌.flac";
  std::ofstream(file) << "fLaC";
  ChooserAnswer chosen;
  chosen.path = file.string();
  browse_answering(chosen);
  ASSERT_TRUE(chosen.answered);
  // This name is valid UTF-8, so the label shows the path's bytes without any replacement.
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(g_gui.audio_path_label)), file.c_str());

  // The first choice logged its own path line; with the store emptied, the search for that line
  // below sees only what the cancel wrote.
  duv_ui_test::clear_console_store();
  ChooserAnswer cancel;
  browse_answering(cancel);
  ASSERT_TRUE(cancel.answered);
  EXPECT_EQ(stored_audio_path(), file.string());
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(g_gui.audio_path_label)), file.c_str());
  EXPECT_NE(logged().find("Browse Audio cancelled or no file selected."), std::string::npos);
  EXPECT_EQ(logged().find("AUDIO_FILE_FULL_PATH_GUI"), std::string::npos);
}

TEST_F(AudioFileSelection, AudioFilterMatchesExtensionsInAnyCase) {
  struct Case {
    const char* name;
    bool shown;
  };
  // The last two names show that the dot is part of the match and that the extension has to end
  // the name.
  const Case cases[] = {{"a.wav", true}, {"b.MP3", true}, {"c.Flac", true}, {"d.m4a", true}, {"e.aac", true},
                        {"f.ogg", true}, {"g.txt", false}, {"wav", false}, {"h.wav.part", false}};
  GtkFileFilter* audio = nullptr;
  // Read the filter from the real dialog while it shows.
  g_timeout_add(20, [](gpointer data) -> gboolean {
    GtkWidget* dialog = duv_ui_test::find_toplevel("Browse Audio");
    if (dialog == nullptr) return G_SOURCE_CONTINUE;
    // The extra reference keeps the filter alive after the dialog is destroyed; the test drops it
    // at its end.
    auto** filter = static_cast<GtkFileFilter**>(data);
    *filter = GTK_FILE_FILTER(g_object_ref(gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog))));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return G_SOURCE_REMOVE;
  }, &audio);
  duv_ui_test::click_button("Browse Audio");
  ASSERT_NE(audio, nullptr);
  for (const Case& c : cases) {
    GtkFileFilterInfo info{};
    // GTK skips a rule that needs a field not named in contains, so the name patterns are tested
    // without any file on disk.
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = c.name;
    EXPECT_EQ(gtk_file_filter_filter(audio, &info) == TRUE, c.shown) << c.name;
  }
  g_object_unref(audio);
}

}  // namespace
