#pragma once
// Handlers of the combo boxes, check buttons and the volume slider. All but the
// volume only store a value in g_state for the next Play and say so in one
// line; the volume acts on the running stream at once. GTK thread only.
#include <gtk/gtk.h>

#include <atomic>

#include "fsm/source_kind.h"

// Set only while the volume handler moves the slider onto the grid itself, so
// the nested "value-changed" does nothing.
extern std::atomic<bool> g_volume_snap_guard;

void apply_software_volume(float gain, const char* reason);
void on_volume_value_changed(GtkWidget* scale);
void on_buffer_profile_changed(LatencyProfileId profile, const char* reason);
void on_source_changed(GtkWidget* combo);
// On: the tone becomes the source and Play runs; off: Stop runs. The button
// follows only the user's clicks, also after a tone session ended by itself.
void on_test_tone_toggled(GtkWidget* toggle);
// Turns the tone toggle off, without a Stop, once no session runs: after a
// Stop, the tone's own end or a start that failed. Called by the window's refresh.
void follow_session_with_tone_toggle();
void on_pt106_lab_toggled(GtkWidget* check);
void on_hidden_type103_probe_toggled(GtkWidget* check);
void on_loop_audio_file_toggled(GtkWidget* check);
void on_prefer_ipv6_toggled(GtkWidget* check);
void on_runtime_diag_log_toggled(GtkWidget* check);
// Connects the volume slider and every settings control of g_gui to its handler.
void connect_settings_controls();
