/*
 * Keeps the list of audio outputs in g_state and shows it in the endpoint combo. A refresh
 * enumerates without the lock, then swaps the list in under settings_mutex; it does not touch the
 * combo, so refill_endpoint_combo must follow for new rows to show.
 */
#include "ui/endpoint_selection.h"

#include <gtk/gtk.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "playback/app_state.h"
#include "sources/render_endpoints.h"
#include "ui/display_text.h"
#include "ui/gui_widgets.h"

namespace {

std::string endpoint_row_text(size_t index, const WasapiEndpointEntry& entry) {
  return "[" + std::to_string(index) + "] " + entry.friendly_name + (entry.is_default ? " (default)" : "");
}

}  // namespace

void refresh_wasapi_endpoints() {
  std::string error;
  std::vector<WasapiEndpointEntry> endpoints = enumerate_wasapi_render_endpoints(error);
  // The lines are built while `endpoints` still holds the list, since it is moved into g_state
  // below.
  std::vector<std::string> lines{"Refresh WASAPI Endpoints: count=" + std::to_string(endpoints.size())};
  for (size_t i = 0; i < endpoints.size(); ++i) lines.push_back("  " + endpoint_row_text(i, endpoints[i]));
  {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    g_state.wasapi_endpoints = std::move(endpoints);
  }
  for (const std::string& line : lines) log_line(line);
  // Without a sound server the list is empty; the reason keeps "count=0" from reading as "no outputs".
  if (!error.empty()) log_line("Refresh WASAPI Endpoints: " + error);
}

void refill_endpoint_combo() {
  if (g_gui.endpoint_combo == nullptr) return;
  GtkComboBoxText* combo = GTK_COMBO_BOX_TEXT(g_gui.endpoint_combo);
  gtk_combo_box_text_remove_all(combo);
  gtk_combo_box_text_append_text(combo, "Default Windows Output");
  int default_row = 0;
  {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    for (size_t i = 0; i < g_state.wasapi_endpoints.size(); ++i) {
      const WasapiEndpointEntry& entry = g_state.wasapi_endpoints[i];
      gtk_combo_box_text_append_text(combo, make_display_text(endpoint_row_text(i, entry)).c_str());
      // Row 0 is the fixed entry, so list index 2 sits on row 3.
      if (entry.is_default) default_row = static_cast<int>(i) + 1;
    }
  }
  // Selecting emits "changed" and runs its handlers at once, so it waits until the lock is
  // released: a handler taking settings_mutex would otherwise deadlock.
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), default_row);
}
