/*
 * Mirrors the compacted log and the receiver list from g_state into two text buffers, and carries
 * out the log's clear, pause, resume and copy. A refresh copies what it needs under
 * settings_mutex, releases it, and only then edits the widgets. g_shown_log records what the log
 * buffer holds, so the next refresh can work out the difference. Code that changes the log
 * buffer's text must keep that record in step, or later cuts remove the wrong characters. A pause
 * freezes the log alone; the receiver list goes on updating.
 */
#include "ui/console_view.h"

#include <deque>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "net/receiver_records.h"
#include "playback/app_state.h"
#include "ui/display_text.h"
#include "ui/guarded_callback.h"
#include "ui/gui_widgets.h"

namespace {

// Which store lines the log view holds: their sequence numbers run from
// `first` on, and `chars` keeps how many characters each takes in the buffer,
// so lines the store dropped are cut from the buffer's front and new ones
// appended, never the whole text set again. GTK thread only.
struct ShownLog {
  // The buffer the counts describe; when g_gui.log_buffer is another one, the view is refilled.
  GtkTextBuffer* buffer = nullptr;
  uint64_t first = 0;
  std::deque<glong> chars;
  // One past the last line shown: first 10 with 3 counts gives 13, the sequence number to read
  // next.
  [[nodiscard]] uint64_t next() const { return first + chars.size(); }
};
ShownLog g_shown_log;
// The text before make_display_text, compared on each refresh so that an unchanged list leaves its
// buffer untouched.
std::string g_last_shown_receiver_text;

// What the store holds past what the view shows.
struct LogDelta {
  uint64_t first = 0;  // the store's first sequence number
  bool from_scratch = false;
  std::vector<std::string> lines;
};

// Caller holds g_state.settings_mutex.
LogDelta read_log_delta_locked(const ShownLog& shown) {
  const CompactedLogStore& store = g_state.compacted_log;
  LogDelta delta;
  delta.first = store.first_sequence;
  const uint64_t store_next = store.first_sequence + store.lines.size();
  // The view has lost track in three cases: the buffer is another one, lines were dropped unseen
  // (next 13, store starts at 20), or the store ends before the view does (next 13, store_next 5).
  // Equality is in step: next equal to store_next just means there is nothing new.
  delta.from_scratch =
      shown.buffer != g_gui.log_buffer || shown.next() < store.first_sequence || shown.next() > store_next;
  const uint64_t from = delta.from_scratch ? store.first_sequence : shown.next();
  // `from` lies between first_sequence and store_next here, so the subtraction cannot wrap and the
  // iterator stays in range. With a store of 8 lines from 10 and a view whose next is 15, copying
  // starts at index 5 and takes 3 lines. They are copied so that the lock can go before any GTK
  // call.
  delta.lines.assign(store.lines.begin() + static_cast<std::ptrdiff_t>(from - store.first_sequence), store.lines.end());
  return delta;
}

void set_buffer_text(GtkTextBuffer* buffer, const std::string& text) {
  const std::string shown = make_display_text(text);
  // The length is in bytes and must be that of the converted text, which can be longer than the
  // input: U+FFFD takes three bytes.
  gtk_text_buffer_set_text(buffer, shown.data(), static_cast<gint>(shown.size()));
}

// Cuts the lines the store dropped from the buffer's front.
void drop_front_lines(ShownLog& shown, uint64_t store_first) {
  glong cut = 0;
  // With first 10, counts {5, 8, 4} and store_first 12, cut becomes 13 and first becomes 12. The
  // empty check keeps front() valid.
  while (shown.first < store_first && !shown.chars.empty()) {
    cut += shown.chars.front();
    shown.chars.pop_front();
    ++shown.first;
  }
  if (cut == 0) return;
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_start_iter(shown.buffer, &start);
  // Buffer offsets count characters, not bytes, which is why `chars` is filled by g_utf8_strlen.
  gtk_text_buffer_get_iter_at_offset(shown.buffer, &end, static_cast<gint>(cut));
  gtk_text_buffer_delete(shown.buffer, &start, &end);
}

void append_log_lines(ShownLog& shown, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    const std::string display = make_display_text(line) + "\n";
    // Counted on the converted line with its newline, exactly as inserted: "né" counts 3
    // characters though it takes 4 bytes.
    shown.chars.push_back(g_utf8_strlen(display.data(), static_cast<gssize>(display.size())));
    text += display;
  }
  if (text.empty()) return;
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(shown.buffer, &end);
  gtk_text_buffer_insert(shown.buffer, &end, text.data(), static_cast<gint>(text.size()));
}

// Brings the log view to the store's state; true when the view changed.
bool follow_log_store(const LogDelta& delta) {
  ShownLog& shown = g_shown_log;
  if (delta.from_scratch) {
    // The record is reset before appending, since append_log_lines inserts into shown.buffer and
    // adds to shown.chars.
    shown = ShownLog{g_gui.log_buffer, delta.first, {}};
    gtk_text_buffer_set_text(shown.buffer, "", 0);
    append_log_lines(shown, delta.lines);
    return true;
  }
  // Must be read before drop_front_lines, which moves shown.first up to the store's.
  const bool dropped = delta.first > shown.first;
  drop_front_lines(shown, delta.first);
  append_log_lines(shown, delta.lines);
  return dropped || !delta.lines.empty();
}

void put_on_clipboard(const std::string& text) {
  const std::string shown = make_display_text(text);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, shown.data(), static_cast<gint>(shown.size()));
}

// These records need static storage because connect_guarded hands their address to GTK as user
// data. The lambdas capture nothing, so they convert to the plain function pointer in `body`.
const GuardedHandler kMenuClear{"Clear Log", [](GtkWidget*) { on_clear_log(); }};
const GuardedHandler kMenuPause{"Console Stop Log", [](GtkWidget*) { on_console_pause(); }};
const GuardedHandler kMenuResume{"Console Resume Log", [](GtkWidget*) { on_console_resume(); }};
const GuardedHandler kMenuCopy{"Console Copy to clipboard", [](GtkWidget*) { copy_visible_log(); }};

GtkWidget* add_menu_item(GtkWidget* menu, const char* label, const GuardedHandler& handler, bool sensitive) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  gtk_widget_set_sensitive(item, sensitive ? TRUE : FALSE);
  connect_guarded(item, "activate", handler);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

std::string build_receiver_text_locked() {
  std::string text;
  for (size_t i = 0; i < g_state.discovered_receivers.size(); ++i) {
    text += "[" + std::to_string(i) + "] " + format_receiver_record(g_state.discovered_receivers[i]) + "\n";
  }
  return text;
}

void refresh_gui_from_state() {
  if (g_gui.log_buffer == nullptr || g_gui.receiver_buffer == nullptr) return;
  // Read once, so that the locked read and the later view update take the same branch.
  const bool paused = g_state.console_paused;
  LogDelta delta;
  std::string receiver_text;
  {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    if (!paused) delta = read_log_delta_locked(g_shown_log);
    receiver_text = build_receiver_text_locked();
  }
  // The scroll is left to an idle callback because the text view lays out inserted lines later;
  // right after the insert its height may still be the old one.
  if (!paused && follow_log_store(delta)) g_idle_add(scroll_log_to_end, nullptr);
  if (receiver_text != g_last_shown_receiver_text) {
    set_buffer_text(g_gui.receiver_buffer, receiver_text);
    g_last_shown_receiver_text = std::move(receiver_text);
  }
}

gboolean scroll_log_to_end(gpointer) {
  if (g_gui.log_view != nullptr && g_gui.log_buffer != nullptr) {
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(g_gui.log_buffer, &end);
    if (g_gui.log_end_mark == nullptr) {
      // FALSE gives the mark right gravity, so text inserted at the end leaves it behind the new
      // text. Later scrolls move this one mark.
      g_gui.log_end_mark = gtk_text_buffer_create_mark(g_gui.log_buffer, "qom-log-end", &end, FALSE);
    } else {
      gtk_text_buffer_move_mark(g_gui.log_buffer, g_gui.log_end_mark, &end);
    }
    gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(g_gui.log_view), g_gui.log_end_mark, 0.0, TRUE, 0.0, 1.0);
    gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(g_gui.log_view), g_gui.log_end_mark);
  }
  if (g_gui.log_scroller != nullptr) {
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(g_gui.log_scroller));
    // The adjustment's largest value is upper minus one page: 1200 with a page of 300 gives 900. A
    // text shorter than the page is held at 0.
    const double bottom = gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment);
    gtk_adjustment_set_value(adjustment, bottom > 0.0 ? bottom : 0.0);
  }
  // FALSE removes the idle source, so each request scrolls once.
  return FALSE;
}

gboolean show_log_popup(GtkWidget*, GdkEventButton* event, gpointer) {
  // FALSE lets other events go on to their usual handling, while TRUE after the popup ends the
  // handling of this press.
  if (event == nullptr || event->type != GDK_BUTTON_PRESS || event->button != 3) return FALSE;
  GtkWidget* menu = gtk_menu_new();
  const bool paused = g_state.console_paused;
  add_menu_item(menu, "Clear Log", kMenuClear, true);
  add_menu_item(menu, "Stop Log", kMenuPause, !paused);
  add_menu_item(menu, "Resume Log", kMenuResume, paused);
  add_menu_item(menu, "Copy to clipboard", kMenuCopy, true);
  // Each click builds a new menu, so the menu is destroyed when its selection ends, whether or not
  // an item was picked.
  g_signal_connect(menu, "selection-done", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(menu);
  gtk_menu_popup_at_pointer(GTK_MENU(menu), reinterpret_cast<GdkEvent*>(event));
  return TRUE;
}

void on_clear_log() {
  {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    clear_compacted_log(g_state.compacted_log);
  }
  // The null buffer makes the next unpaused refresh start from scratch, whatever sequence number
  // the cleared store goes on with. During a pause the view stays empty until resume.
  g_shown_log = ShownLog{};
  if (g_gui.log_buffer != nullptr) {
    gtk_text_buffer_set_text(g_gui.log_buffer, "", 0);
    // Deleted with the text's mark so that the next scroll creates it anew.
    if (g_gui.log_end_mark != nullptr) gtk_text_buffer_delete_mark(g_gui.log_buffer, g_gui.log_end_mark);
  }
  g_gui.log_end_mark = nullptr;
}

void on_console_pause() {
  log_line(
      "duVUrav CONSOLE_LOG_PAUSE_REQUEST: gui_console_frozen=true internal_compactor_continues=true "
      "file_logs_unchanged=true");
  // Must come before the flag is set: it brings the view up to the moment of the pause, and later
  // refreshes skip the log.
  refresh_gui_from_state();
  g_state.console_paused = true;
}

void on_console_resume() {
  // Cleared first, or the refresh below would still skip the log. Lines stored during the pause
  // are then appended, or the view is refilled if some were dropped unseen.
  g_state.console_paused = false;
  log_line(
      "duVUrav CONSOLE_LOG_RESUME_REQUEST: gui_console_frozen=false replaying_compacted_tail=true "
      "file_logs_unchanged=true");
  refresh_gui_from_state();
}

// Copies from the store, so it includes lines a paused view does not show; copy_visible_log takes
// the buffer's text instead.
void copy_full_log() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    text = join_log_lines(g_state.compacted_log);
  }
  put_on_clipboard(text);
  log_line("duVUrav CONSOLE_LOG_COPY: source=full_compacted_log destination=clipboard");
}

void copy_visible_log() {
  put_on_clipboard(visible_console_text(g_gui.log_buffer));
  log_line("duVUrav CONSOLE_LOG_COPY: source=visible_console destination=clipboard");
}

std::string visible_console_text(GtkTextBuffer* buffer) {
  if (buffer == nullptr) return {};
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::string result = text != nullptr ? text : "";
  g_free(text);
  return result;
}
