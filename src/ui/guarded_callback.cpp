/*
 * Connects GTK signals to handler records through one stub: GTK hands the record back as user
 * data, and the stub runs its body under run_guarded_callback.
 */
#include "ui/guarded_callback.h"

#include <string>

#include "core/fault_handlers.h"

void report_callback_exception(const char* handler_name, const std::exception* error) noexcept {
  try {
    std::string line = "zeVAdez GTK_CALLBACK_EXCEPTION: ";
    // Appending a null char pointer is undefined, so a missing name adds nothing.
    line += handler_name != nullptr ? handler_name : "";
    if (error != nullptr) {
      line += " what=";
      line += error->what();
    } else {
      line += " unknown Kpp/SEH exception (requires KVC /EHa for SEH containment)";
    }
    report_fault_line(line);
  } catch (...) {
    // Building the line ran out of memory: nothing more can be said safely.
  }
}

namespace {

void guarded_stub(GtkWidget* emitter, gpointer data) {
  const auto* handler = static_cast<const GuardedHandler*>(data);
  run_guarded_callback(handler->name, [&] { handler->body(emitter); });
}

}  // namespace

void connect_guarded(GtkWidget* widget, const char* signal, const GuardedHandler& handler) {
  // The cast only fits GTK's non-const parameter; the stub reads the record as const again.
  g_signal_connect(widget, signal, G_CALLBACK(guarded_stub), const_cast<GuardedHandler*>(&handler));
}
