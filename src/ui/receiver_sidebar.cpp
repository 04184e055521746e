/*
 * Turns a double click in the receiver list into filled-in fields. The click position becomes a
 * text line, the line number serves as index into g_state.discovered_receivers, and the record
 * found there supplies address and name. The list must therefore show one receiver per line in the
 * stored order. The record is copied under settings_mutex before any widget is touched.
 */
#include "ui/receiver_sidebar.h"

#include <exception>
#include <mutex>
#include <optional>

#include "core/fault_handlers.h"
#include "core/log.h"
#include "core/text.h"
#include "net/endpoint.h"
#include "net/mdns_codec.h"
#include "net/receiver_choice.h"
#include "playback/app_state.h"
#include "ui/display_text.h"
#include "ui/guarded_callback.h"
#include "ui/gui_widgets.h"

namespace {

constexpr uint16_t kDefaultRaopPort = 7000;

void set_entry_text(GtkWidget* entry, const std::string& text) {
  if (entry != nullptr) gtk_entry_set_text(GTK_ENTRY(entry), make_display_text(text).c_str());
}

// The combo has one row ahead of the endpoints, so a default at index 2 gives row 3, which Play
// turns back into 2. With no default the answer is row 0, which Play reads as -1.
int default_endpoint_row() {
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  for (size_t i = 0; i < g_state.wasapi_endpoints.size(); ++i) {
    if (g_state.wasapi_endpoints[i].is_default) return static_cast<int>(i) + 1;
  }
  return 0;
}

void select_receiver_line(int line) {
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_iter_at_line(g_gui.receiver_buffer, &start, line);
  end = start;
  // forward_line returns false when there is no following line to move to; the selection then runs
  // to the end of the buffer.
  if (!gtk_text_iter_forward_line(&end)) gtk_text_buffer_get_end_iter(g_gui.receiver_buffer, &end);
  gtk_text_buffer_select_range(g_gui.receiver_buffer, &start, &end);
  gtk_widget_grab_focus(g_gui.receiver_view);
  gtk_text_view_scroll_to_iter(GTK_TEXT_VIEW(g_gui.receiver_view), &start, 0.05, FALSE, 0.0, 0.0);
}

}  // namespace

std::string receiver_endpoint_text(const ReceiverRecord& receiver, bool prefer_ipv6) {
  // Tries the wanted family and then both in turn. With prefer_ipv6 true the order is true, false,
  // true; with false it is false, false, true. The repeated try costs little and keeps the loop
  // simple.
  for (const bool prefer : {prefer_ipv6, false, true}) {
    if (const std::optional<NetworkEndpoint> endpoint = resolve_raop_endpoint(receiver, prefer)) {
      return format_endpoint(*endpoint);
    }
  }
  // No endpoint resolved and no address known: the empty text makes autofill clear the IP field.
  if (receiver.addrs.empty()) return {};
  const uint16_t port = receiver.raop_port != 0 ? receiver.raop_port : kDefaultRaopPort;
  if (const std::optional<NetworkEndpoint> endpoint = make_endpoint(receiver.addrs.front(), port, receiver.host)) {
    return format_endpoint(*endpoint);
  }
  return receiver.addrs.front() + ":" + std::to_string(port);
}

std::string receiver_nickname_text(const ReceiverRecord& receiver) {
  if (!receiver.name.empty()) return receiver.name;
  if (!receiver.host.empty()) return receiver.host;
  std::string name = service_display_name(receiver.raop_instance);
  if (!name.empty()) return name;
  return service_display_name(receiver.airplay_instance);
}

void autofill_from_receiver(int64_t index, int line) {
  std::optional<ReceiverRecord> receiver;
  {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    if (index >= 0 && static_cast<size_t>(index) < g_state.discovered_receivers.size()) {
      // A copy, because a scan thread may replace the whole list as soon as the lock is released.
      receiver = g_state.discovered_receivers[static_cast<size_t>(index)];
    }
  }
  if (!receiver) {
    log_line("zeVAdez WIP016H_RECEIVER_DOUBLE_CLICK_SELECT_IGNORED: reason=index_out_of_range index=" +
             std::to_string(index));
    return;
  }
  // Takes the check box as it stands now, since g_state.prefer_ipv6 may still hold the value of an
  // earlier Play.
  const bool prefer = g_gui.prefer_ipv6_check != nullptr &&
                      gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(g_gui.prefer_ipv6_check)) == TRUE;
  const std::string endpoint = receiver_endpoint_text(*receiver, prefer);
  const std::string nickname = receiver_nickname_text(*receiver);
  set_entry_text(g_gui.ip_entry, endpoint);
  set_entry_text(g_gui.nickname_entry, nickname);
  if (g_gui.source_combo != nullptr) gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.source_combo), 1);
  if (g_gui.endpoint_combo != nullptr) {
    gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.endpoint_combo), default_endpoint_row());
  }
  if (g_gui.receiver_view != nullptr && g_gui.receiver_buffer != nullptr) select_receiver_line(line);
  log_line("zeVAdez WIP016H_RECEIVER_DOUBLE_CLICK_AUTOFILL: double_click_only=true index=" + std::to_string(index) +
           " node_name=\"" + nickname + "\" endpoint=\"" + endpoint + "\" prefer_ipv6=" + bool_text(prefer) +
           " action=ip_field_and_nickname_populated source_combo=WASAPI_Loopback wasapi_endpoint=default");
}

gboolean on_receiver_view_button_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  // Returning FALSE lets GTK go on handling single clicks and other buttons as usual.
  if (event == nullptr || event->type != GDK_2BUTTON_PRESS || event->button != 1) return FALSE;
  // GTK calls this from C code, which a C++ exception must not cross, so all of them end here.
  try {
    if (!GTK_IS_TEXT_VIEW(widget)) return FALSE;
    int buffer_x = 0;
    int buffer_y = 0;
    // Event coordinates are relative to the widget; the conversion adds the scroll offset, without
    // which a scrolled list would yield the wrong line.
    gtk_text_view_window_to_buffer_coords(GTK_TEXT_VIEW(widget), GTK_TEXT_WINDOW_WIDGET, static_cast<int>(event->x),
                                          static_cast<int>(event->y), &buffer_x, &buffer_y);
    GtkTextIter at;
    gtk_text_view_get_iter_at_location(GTK_TEXT_VIEW(widget), &at, buffer_x, buffer_y);
    const int line = gtk_text_iter_get_line(&at);
    // A line past the last receiver is turned away by the index check in autofill_from_receiver.
    if (line >= 0) autofill_from_receiver(line, line);
  } catch (const std::exception& error) {
    report_callback_exception("Receiver sidebar double-click", &error);
  } catch (...) {
    try {
      report_fault_line("zeVAdez GTK_CALLBACK_EXCEPTION: Receiver sidebar double-click unknown exception");
    } catch (...) {
      // No memory for the line: nothing more can be said safely.
    }
  }
  return TRUE;
}
