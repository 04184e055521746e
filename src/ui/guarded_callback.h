#pragma once
// No exception may unwind through GTK's C frames: every handler body runs inside
// run_guarded_callback, which turns whatever it throws into one fault line and
// returns normally, so the window keeps running.
#include <gtk/gtk.h>

#include <exception>

// The fault line for a body that threw; `error` is null for a non-standard throw.
void report_callback_exception(const char* handler_name, const std::exception* error) noexcept;

template <class Body>
void run_guarded_callback(const char* handler_name, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& error) {
    report_callback_exception(handler_name, &error);
  } catch (...) {
    report_callback_exception(handler_name, nullptr);
  }
}

// One connection: the name that identifies it in the fault line and its body,
// given the emitting widget. Records live for the whole process (static storage).
struct GuardedHandler {
  const char* name;
  void (*body)(GtkWidget* emitter);
};

// Connects a signal whose handler has the (instance, user data) shape with no
// result ("clicked", "toggled", "changed", "value-changed", "activate").
void connect_guarded(GtkWidget* widget, const char* signal, const GuardedHandler& handler);
