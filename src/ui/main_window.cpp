/*
 * Builds the main window from top to bottom and ties its buttons, timer and destruction to their
 * handlers. build_main_window drives it: each row builder creates one strip, stores the handles
 * needed later in g_gui and returns the strip for packing. The rows come before the settings
 * signals and the refresh timer, so callbacks find their handles filled in. From then on
 * on_gui_tick brings the window up to date on the GTK thread, until the destroy signal removes the
 * timer and clears g_gui.
 */
#include "ui/main_window.h"

#include <cstdio>

#include "alac/lane_mode.h"
#include "core/env.h"
#include "playback/app_state.h"
#include "playback/worker/tone_result_sink.h"
#include "ui/audio_file_selection.h"
#include "ui/console_view.h"
#include "ui/endpoint_selection.h"
#include "ui/guarded_callback.h"
#include "ui/gui_widgets.h"
#include "ui/level_meter_view.h"
#include "ui/play_session.h"
#include "ui/play_stop_scan.h"
#include "ui/receiver_sidebar.h"
#include "ui/settings_controls.h"
#include "ui/startup_lines.h"
#include "ui/telemetry_export.h"
#include "ui/tone_result_window.h"
#include "ui/volume_scale.h"
#include "ui/window_title.h"

namespace {

// Environment switch for the Type103 lab controls. build_settings_row asks for it twice: to append
// a second row to the audio mode combo, and to decide whether the lab check is packed.
constexpr const char* kLabTypeSwitch = "DUVURAV_SHOW_T103_LAB";
// Also about the longest a resting level meter waits before it moves again, because only this
// refresh calls follow_level_meter.
constexpr guint kGuiTickMs = 250;

// The # selectors match names given with gtk_widget_set_name, and the dotted ones match style
// classes. A selector that matches nothing raises no error, so a widget renamed on one side only
// just loses its style.
constexpr const char* kCss =
    "#qom-main-content-row { background-color: #ffffff; }\n"
    "#qom-vertical-separator { min-width: 12px; background-color: #34495e; border-left: 1px solid #1d2d3a; "
    "border-right: 1px solid #a7bbc9; }\n"
    "#qom-stereo-level-meter { background-color: #111820; border: 1px solid #2e3d49; }\n"
    "textview#qom-log-view, textview#qom-log-view text, textview#qom-log-view:focus, "
    "textview#qom-receiver-view, textview#qom-receiver-view text, textview#qom-receiver-view:focus "
    "{ background-color: #ffffff; }\n"
    ".qom-control-label { font-weight: 600; }\n"
    ".qom-test-tone-active { background: #32cd32; color: #000000; font-weight: 700; }\n";

// Each handler pairs a name with a lambda that captures nothing. They live at namespace scope
// because a click arrives long after the row builder has returned.
const GuardedHandler kClearLog{"Clear Log", [](GtkWidget*) { on_clear_log(); }};
const GuardedHandler kCopyLog{"Copy Log", [](GtkWidget*) { copy_full_log(); }};
const GuardedHandler kBonjourScan{"Bonjour Scan", [](GtkWidget*) { on_scan_clicked("Bonjour Scan"); }};
const GuardedHandler kCombinedScan{"Combined Scan", [](GtkWidget*) { on_scan_clicked("Combined Scan"); }};
const GuardedHandler kStopRelease{"Stop / Release HomePod", [](GtkWidget*) { on_stop_release_clicked(); }};
const GuardedHandler kBrowseAudio{"Browse Audio", [](GtkWidget*) { browse_audio_file(); }};
const GuardedHandler kPlay{"Play Audio to Sonto/HomePod", [](GtkWidget*) { on_play_clicked(); }};
// The same two calls in the same order as at start-up in build_main_window: the refill has to come
// after the refresh.
const GuardedHandler kRefreshEndpoints{"Refresh WASAPI Endpoints", [](GtkWidget*) {
                                         refresh_wasapi_endpoints();
                                         refill_endpoint_combo();
                                       }};
const GuardedHandler kSaveTelemetry{"Save JSON Telemetry", [](GtkWidget*) { on_save_json_telemetry(); }};
// This handler does use its widget: it passes on the combo's row, which is -1 when nothing is
// selected. The text "gtk_changed" tells a change of the combo from the "gtk_init" call in
// build_settings_row.
const GuardedHandler kAlacBackend{"ALAC backend mode changed", [](GtkWidget* combo) {
                                    on_alac_lane_mode_changed(g_state.alac_lane_mode,
                                                              gtk_combo_box_get_active(GTK_COMBO_BOX(combo)),
                                                              "gtk_changed");
                                  }};

// The TRUE stands outside the guarded body, so the source lives on whatever the body did.
// Returning FALSE would end the refresh for good and leave forget_widgets_on_destroy with the id
// of a source that no longer exists.
gboolean on_gui_tick(gpointer) {
  run_guarded_callback("gui tick", [] {
    refresh_gui_from_state();
    follow_session_with_tone_toggle();
    // The session flag decides what a moved level does: during playback it also starts the meter's
    // 16 ms frame tick, otherwise it is painted once and the next look comes with the next
    // refresh.
    follow_level_meter(g_state.playback_active.load());
  });
  return TRUE;
}

// The window's widgets go with it, while the main loop may still dispatch, in
// the iteration that closed it, the refresh or another callback that reads
// g_gui: the refresh ends here, before the widgets are destroyed, and the
// handles are cleared, so a late callback finds no widget instead of a freed one.
void forget_widgets_on_destroy(GtkWidget*, gpointer refresh_tick) {
  // The source id travels inside the pointer argument. It is still valid here because on_gui_tick
  // never ends its own source.
  g_source_remove(GPOINTER_TO_UINT(refresh_tick));
  // A default GuiWidgets holds only null handles, which the readers in gui_widgets.cpp and the
  // meter's redraw take as "no widget".
  g_gui = GuiWidgets{};
}

// Runs once, as FALSE removes the idle source. The null checks cover a window destroyed before the
// loop first became idle.
gboolean show_separator_idle(gpointer) {
  if (g_gui.separator != nullptr) {
    // build_content_row set this flag so that gtk_widget_show_all would pass the separator by.
    // With the flag lifted, a later show-all includes it again.
    gtk_widget_set_no_show_all(g_gui.separator, FALSE);
    gtk_widget_set_size_request(g_gui.separator, 12, -1);
    gtk_widget_show(g_gui.separator);
  }
  if (g_gui.main_box != nullptr) {
    gtk_widget_set_hexpand(g_gui.main_box, TRUE);
    gtk_widget_set_vexpand(g_gui.main_box, TRUE);
  }
  return FALSE;
}

// Connected before the volume row is built, and the handles are cleared when the window is
// destroyed, so either of them may be null here.
void on_window_size_allocate(GtkWidget*, GdkRectangle*, gpointer) {
  if (g_gui.volume_scale != nullptr) gtk_widget_queue_draw(g_gui.volume_scale);
  if (g_gui.volume_value_label != nullptr) gtk_widget_queue_draw(g_gui.volume_value_label);
}

// GTK's scale with marks reports a drawing clip that reaches from the window's
// origin to its own far corner, so every frame of the level meter above it
// painted the whole slider, its marks and their labels again. Everything the
// scale draws lies inside its allocation: that is its clip.
void keep_scale_clip_to_allocation(GtkWidget* scale, GdkRectangle* allocation, gpointer) {
  gtk_widget_set_clip(scale, allocation);
}

// An item's position in the list is the row number that active_combo_row reports, so inserting or
// reordering items changes what a row means to its readers. The active row is set before a caller
// can connect "changed", so the starting choice reaches no handler.
GtkWidget* make_combo(std::initializer_list<const char*> items, int active) {
  GtkWidget* combo = gtk_combo_box_text_new();
  for (const char* item : items) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), item);
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), active);
  return combo;
}

// The placeholder is not part of the text: an untouched entry reads as empty through
// read_entry_text.
GtkWidget* make_entry(const char* placeholder) {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), placeholder);
  gtk_entry_set_width_chars(GTK_ENTRY(entry), 14);
  return entry;
}

// Whole numbers from 1 to 120. GTK clamps to the range, so a start value of 0 would become 1 and
// readers never get zero or less.
GtkWidget* make_spin(double value) {
  GtkWidget* spin = gtk_spin_button_new_with_range(1, 120, 1);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), value);
  return spin;
}

// The check starts off; a null tooltip leaves it without one.
GtkWidget* make_check(const char* label, const char* tooltip) {
  GtkWidget* check = gtk_check_button_new_with_label(label);
  if (tooltip != nullptr) gtk_widget_set_tooltip_text(check, tooltip);
  return check;
}

// The control ends up inside the box that holds its label, so its parent is that box and not the
// flow box.
void add_labelled(GtkWidget* flow, GtkWidget* control, const char* label) {
  gtk_container_add(GTK_CONTAINER(flow), make_labelled_control(control, label));
}

// The requested 420 x 96 lies above the painter's floors of 320 x 92. At 420 wide the bar gets 420
// - 48 - 12 = 360 pixels for 110 dB, so -55 dBFS falls at 48 + 180 = 228.
GtkWidget* build_level_meter_row() {
  GtkWidget* meter = gtk_drawing_area_new();
  gtk_widget_set_name(meter, "qom-stereo-level-meter");
  gtk_widget_set_size_request(meter, 420, 96);
  gtk_widget_set_hexpand(meter, TRUE);
  gtk_widget_set_vexpand(meter, FALSE);
  g_signal_connect(meter, "draw", G_CALLBACK(draw_stereo_level_meter), nullptr);
  // This only connects to "realize", so it must be called before the meter is realized; here the
  // window has not been shown yet.
  paint_meter_in_own_window(meter);
  g_gui.level_meter = meter;
  return meter;
}

GtkWidget* build_audio_path_row() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_hexpand(box, TRUE);
  GtkWidget* title = gtk_label_new("Selected Audio File - full path (Unicode/UTF-8)");
  gtk_style_context_add_class(gtk_widget_get_style_context(title), "qom-control-label");
  gtk_label_set_xalign(GTK_LABEL(title), 0.0f);
  GtkWidget* path = gtk_label_new("No audio file selected");
  gtk_label_set_xalign(GTK_LABEL(path), 0.0f);
  gtk_label_set_line_wrap(GTK_LABEL(path), TRUE);
  // A path may hold no spaces at all, so it may break at any character. Together with the ellipsis
  // turned off, this keeps the whole path visible over several lines.
  gtk_label_set_line_wrap_mode(GTK_LABEL(path), PANGO_WRAP_CHAR);
  gtk_label_set_selectable(GTK_LABEL(path), TRUE);
  gtk_label_set_ellipsize(GTK_LABEL(path), PANGO_ELLIPSIZE_NONE);
  gtk_widget_set_hexpand(path, TRUE);
  gtk_widget_set_halign(path, GTK_ALIGN_FILL);
  gtk_widget_set_tooltip_text(path,
                              "Complete selected audio-file path. Windows UTF-16 is converted to UTF-8 for GTK, "
                              "preserving English, Asian, Cyrillic, and other Unicode filenames.");
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), path, FALSE, FALSE, 0);
  g_gui.audio_path_label = path;
  return box;
}

GtkWidget* build_receiver_fields_row() {
  GtkWidget* flow = make_control_flow_box();
  g_gui.ip_entry = make_entry("Receiver IP/host, IPv4 or scoped IPv6");
  g_gui.nickname_entry = make_entry("Nickname keyword");
  g_gui.scan_seconds_spin = make_spin(5);
  g_gui.airplay_timeout_spin = make_spin(8);
  add_labelled(flow, g_gui.ip_entry, "IP field");
  add_labelled(flow, g_gui.nickname_entry, "nickname keyword");
  add_labelled(flow, g_gui.scan_seconds_spin, "Bonjour seconds");
  add_labelled(flow, g_gui.airplay_timeout_spin, "AirPlay timeout");
  return flow;
}

GtkWidget* build_volume_row() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_hexpand(box, TRUE);
  gtk_widget_set_vexpand(box, FALSE);
  gtk_widget_set_halign(box, GTK_ALIGN_FILL);
  gtk_widget_set_size_request(box, 280, -1);
  GtkWidget* title = gtk_label_new("volume / software gain (dBFS)");
  gtk_style_context_add_class(gtk_widget_get_style_context(title), "qom-control-label");
  gtk_label_set_xalign(GTK_LABEL(title), 0.0f);
  gtk_widget_set_halign(title, GTK_ALIGN_START);

  // The last argument, the page size, has to stay 0: GTK stops a slider at the upper bound minus
  // the page size, so any other value would put the loudest setting out of reach. The 10.0 before
  // it is the page step.
  GtkAdjustment* adjustment =
      gtk_adjustment_new(kVolumeDefaultDbfs, kVolumeMinDbfs, kVolumeMaxDbfs, kVolumeStepDb, 10.0, 0.0);
  GtkWidget* scale = gtk_scale_new(GTK_ORIENTATION_HORIZONTAL, adjustment);
  gtk_scale_set_digits(GTK_SCALE(scale), 1);
  // The digits set above only shape the printed number. This rounds the value the user drags to as
  // well, so -20.04 becomes -20.0 and the text agrees with the value behind it.
  gtk_range_set_round_digits(GTK_RANGE(scale), 1);
  gtk_scale_set_draw_value(GTK_SCALE(scale), TRUE);
  gtk_scale_set_value_pos(GTK_SCALE(scale), GTK_POS_RIGHT);
  gtk_widget_set_size_request(scale, 280, -1);
  gtk_widget_set_hexpand(scale, TRUE);
  // Connected to run after the scale's own allocation work, which sets the clip that this handler
  // replaces.
  g_signal_connect_after(scale, "size-allocate", G_CALLBACK(keep_scale_clip_to_allocation), nullptr);
  // Marks stand at the same 5 dB steps as the ticks of the level meter. Multiples of 20 get text
  // below the slider, from -100 to "+0", and the others a bare tick above. The lower end, -110,
  // leaves a remainder of -10 and so has no text.
  for (int v = -110; v <= 0; v += 5) {
    if (v % 20 == 0) {
      char text[16];
      std::snprintf(text, sizeof text, v == -20 ? "snap %+d" : "%+d", v);
      gtk_scale_add_mark(GTK_SCALE(scale), v, GTK_POS_BOTTOM, text);
    } else {
      gtk_scale_add_mark(GTK_SCALE(scale), v, GTK_POS_TOP, nullptr);
    }
  }
  // The text is formatted from the same default that the adjustment starts with, so label and
  // slider agree before the first change.
  GtkWidget* value_label =
      gtk_label_new(format_volume_label(kVolumeDefaultDbfs, dbfs_to_gain(kVolumeDefaultDbfs)).c_str());
  gtk_label_set_xalign(GTK_LABEL(value_label), 0.0f);
  gtk_widget_set_halign(value_label, GTK_ALIGN_START);
  gtk_widget_set_hexpand(value_label, TRUE);
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), scale, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), value_label, FALSE, FALSE, 0);
  g_gui.volume_scale = scale;
  g_gui.volume_value_label = value_label;
  return box;
}

GtkWidget* build_buttons_row() {
  GtkWidget* flow = make_control_flow_box();
  // Returns the button so that a caller can keep its handle, as is done for Copy Log; for the
  // others the flow box is the only holder needed.
  const auto add_button = [&](const char* label, const GuardedHandler* handler) {
    GtkWidget* button = gtk_button_new_with_label(label);
    connect_guarded(button, "clicked", *handler);
    gtk_container_add(GTK_CONTAINER(flow), button);
    return button;
  };
  add_button("Bonjour Scan", &kBonjourScan);
  add_button("Combined Scan", &kCombinedScan);
  add_button("Browse Audio", &kBrowseAudio);
  add_button("Play Audio to Sonto/HomePod", &kPlay);
  // A toggle keeps an on or off state between clicks, so it is made by hand instead of through
  // add_button, which ties a plain button to a click handler.
  g_gui.tone_toggle = gtk_toggle_button_new_with_label("Test Tone 1 kHz / 100s");
  gtk_container_add(GTK_CONTAINER(flow), g_gui.tone_toggle);
  add_button("Save JSON Telemetry", &kSaveTelemetry);
  add_button("Clear Log", &kClearLog);
  g_gui.copy_log_button = add_button("Copy Log", &kCopyLog);
  add_button("Refresh WASAPI Endpoints", &kRefreshEndpoints);
  add_button("Stop / Release HomePod", &kStopRelease);
  return flow;
}

// Creates all controls first and packs them afterwards, so the packing order at the end alone
// decides how they follow one another on screen.
GtkWidget* build_settings_row() {
  GtkWidget* flow = make_control_flow_box();
  g_gui.source_combo = make_combo({"Audio File", "WASAPI Loopback", "Test Tone 1 kHz / 100s"}, 0);
  g_gui.buffer_policy_combo = make_combo({"Monitoring_60ms", "MusicStreaming_2000ms"}, 0);
  g_gui.audio_mode_combo = make_combo({"Type96 realtime SETUP contract (product default)"}, 0);
  // Appended last, the lab mode becomes row 1, and row 0 means the Type96 mode with or without the
  // switch.
  if (env_flag(kLabTypeSwitch)) {
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(g_gui.audio_mode_combo),
                                   "Hidden lab only: Type103 buffered SETUP probe");
  }
  gtk_widget_set_tooltip_text(g_gui.audio_mode_combo,
                              "Product path uses SETUP stream type 96. Type103 is hidden lab-only and is not an "
                              "official/product mode.");
  g_gui.rtp_pt_combo = make_combo({"Auto (PT96 product / PT106 when lab mode is enabled)",
                                   "PT96 dynamic ALAC (proven)", "PT106 AirPlay2 ALAC candidate (lab/probe)"},
                                  0);
  gtk_widget_set_tooltip_text(g_gui.rtp_pt_combo,
                              "RTP-layer payload type only. Auto resolves to PT96 for product use and to PT106 only "
                              "when PT106 lab mode is enabled. This never changes SETUP stream type.");
  g_gui.tone_channel_combo = make_combo({"Mono duplicated to stereo", "Stereo"}, 1);
  g_gui.endpoint_combo = make_combo({"Default Windows Output"}, 0);
  g_gui.alac_backend_combo = make_combo({"Native Apple ONLY", "Native Apple: Reference Decode Gate",
                                         "qoOWN: Safe Escape Production", "qoOWN AG0: Hybrid Send + Native Fallback",
                                         "daZOREzid_OracleLMQGold"},
                                        0);
  // make_combo selected row 0 before any handler was connected, so that choice is announced by
  // hand here. The 0 must stay equal to the active row given to make_combo above. Connecting comes
  // afterwards, so the start is reported as "gtk_init" and not as a change.
  on_alac_lane_mode_changed(g_state.alac_lane_mode, 0, "gtk_init");
  connect_guarded(g_gui.alac_backend_combo, "changed", kAlacBackend);

  g_state.experiment30_engine = false;
  g_gui.prefer_ipv6_check = make_check("Prefer IPv6 endpoint", nullptr);
  g_gui.diag_log_check = make_check("Enable vuZUVav diagnostic log",
                                    "Diagnostic build only. Writes standard runtime diagnostics to vuZUVav.log and may "
                                    "affect timing. Does not enable qotrqx, qoALAC, hot-path, or RTSP cipher logging.");
  g_gui.loop_check = make_check("Loop-play Audio File",
                                "When ON, Audio File playback restarts from frame 0 at natural EOF for soak tests. "
                                "WASAPI loopback and the 1000 Hz tone test are unchanged.");
  g_gui.pt106_lab_check = make_check("PT106 lab mode",
                                     "When ON, RTP PT Auto tries PT106 on the proven type96 SETUP contract. If "
                                     "setup/record fails, WIP007 falls back to PT96 before RTP.");
  // Created even when the switch is off, so readers of g_gui find a check that is off instead of a
  // null handle.
  g_gui.hidden_t103_check =
      make_check("Hidden lab: Type103 contract probe",
                 "HIDDEN LAB ONLY: reverse-engineered Type103 SETUP2 probe. Type103 is not an official/product mode; "
                 "RTP remains blocked until SETUP2 and RECORD succeed.");

  add_labelled(flow, g_gui.source_combo, "source");
  add_labelled(flow, g_gui.buffer_policy_combo, "local buffer policy");
  add_labelled(flow, g_gui.audio_mode_combo, "AirPlay audio mode");
  add_labelled(flow, g_gui.rtp_pt_combo, "RTP audio PT");
  add_labelled(flow, g_gui.tone_channel_combo, "test tone channel");
  add_labelled(flow, g_gui.endpoint_combo, "WASAPI endpoint");
  add_labelled(flow, g_gui.alac_backend_combo, "ALAC backend mode");
  add_labelled(flow, g_gui.prefer_ipv6_check, "IP family");
  add_labelled(flow, g_gui.diag_log_check, "Diagnostics");
  add_labelled(flow, g_gui.loop_check, "file loop");
  add_labelled(flow, g_gui.pt106_lab_check, "PT106 lab");
  // The same switch as for the extra audio mode row, so both lab controls appear together or not
  // at all.
  if (env_flag(kLabTypeSwitch)) {
    add_labelled(flow, g_gui.hidden_t103_check, "hidden Type103 lab");
  } else {
    // Never packed: owned by the window code for the whole process.
    g_object_ref_sink(g_gui.hidden_t103_check);
    gtk_widget_hide(g_gui.hidden_t103_check);
    // Should the check ever be put into a container, this flag keeps gtk_widget_show_all from
    // bringing it up.
    gtk_widget_set_no_show_all(g_gui.hidden_t103_check, TRUE);
  }
  return flow;
}

// Text can still be selected, though it cannot be edited and shows no cursor. The name has to be
// one of those in kCss, or the view loses its white background.
GtkWidget* make_text_view(const char* name) {
  GtkWidget* view = gtk_text_view_new();
  gtk_widget_set_name(view, name);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK);
  return view;
}

// The three parts ask for 260 + 12 + 360 = 632 pixels, more than the 420 requested for the main
// box. In a narrower window the outer scroller of build_main_window therefore offers a horizontal
// scroll bar.
GtkWidget* build_content_row() {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_name(row, "qom-main-content-row");
  gtk_widget_set_hexpand(row, TRUE);
  gtk_widget_set_vexpand(row, TRUE);

  GtkWidget* receiver_scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(receiver_scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_size_request(receiver_scroller, 260, 220);
  gtk_widget_set_hexpand(receiver_scroller, FALSE);
  gtk_widget_set_vexpand(receiver_scroller, TRUE);
  g_gui.receiver_view = make_text_view("qom-receiver-view");
  // Connected ahead of the view's default handling, so the handler sees a click first and can keep
  // it from the view by returning TRUE.
  g_signal_connect(g_gui.receiver_view, "button-press-event", G_CALLBACK(on_receiver_view_button_press), nullptr);
  // The view owns its buffer and this call adds no reference, so the pointer is good only as long
  // as the view. That is one reason why g_gui is cleared on destroy.
  g_gui.receiver_buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_gui.receiver_view));
  gtk_container_add(GTK_CONTAINER(receiver_scroller), g_gui.receiver_view);

  GtkWidget* separator = gtk_drawing_area_new();
  gtk_widget_set_name(separator, "qom-vertical-separator");
  gtk_widget_set_size_request(separator, 12, -1);
  gtk_widget_set_hexpand(separator, FALSE);
  gtk_widget_set_vexpand(separator, TRUE);
  gtk_widget_set_app_paintable(separator, TRUE);
  g_signal_connect(separator, "draw", G_CALLBACK(draw_separator), nullptr);
  // Shown by the first idle callback, once the rows have their sizes.
  gtk_widget_set_no_show_all(separator, TRUE);
  g_gui.separator = separator;

  GtkWidget* log_scroller = gtk_scrolled_window_new(nullptr, nullptr);
  // Without horizontal scrolling the log is held to the width of its pane, and long lines wrap.
  // The receiver pane, in contrast, may scroll both ways.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(log_scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_size_request(log_scroller, 360, 220);
  gtk_widget_set_hexpand(log_scroller, TRUE);
  gtk_widget_set_vexpand(log_scroller, TRUE);
  GtkWidget* log_view = make_text_view("qom-log-view");
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(log_view), TRUE);
  gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(log_view), FALSE);
  gtk_text_view_set_overwrite(GTK_TEXT_VIEW(log_view), FALSE);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(log_view), 4);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(log_view), 4);
  g_signal_connect(log_view, "button-press-event", G_CALLBACK(show_log_popup), nullptr);
  gtk_container_add(GTK_CONTAINER(log_scroller), log_view);
  g_gui.log_view = log_view;
  g_gui.log_buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(log_view));
  g_gui.log_scroller = log_scroller;

  // Only the log is packed to expand, so it takes the extra width when the window grows, while the
  // receiver list and the separator keep theirs.
  gtk_box_pack_start(GTK_BOX(row), receiver_scroller, FALSE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(row), separator, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), log_scroller, TRUE, TRUE, 0);
  g_gui.content_row = row;
  return row;
}

}  // namespace

// Call it after GTK has started, since it needs the default screen; without one it leaves the
// styles out and the window still works. The provider applies to the whole screen's widgets in
// this process, including windows opened later.
void install_css() {
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) return;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference to the provider, so the one from creation can be dropped.
  g_object_unref(provider);
}

// Lets a row of controls reflow with the window: one per line when it is very narrow, as many as
// fit when it is wide. The cap of 64 never bites here, as the longest row, the settings, has
// twelve controls at most. Selection is off because the children are controls, and a click should
// not mark them as chosen items.
GtkWidget* make_control_flow_box() {
  GtkWidget* flow = gtk_flow_box_new();
  gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(flow), GTK_SELECTION_NONE);
  gtk_flow_box_set_min_children_per_line(GTK_FLOW_BOX(flow), 1);
  gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(flow), 64);
  gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(flow), 6);
  gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(flow), 6);
  gtk_flow_box_set_homogeneous(GTK_FLOW_BOX(flow), FALSE);
  gtk_widget_set_valign(flow, GTK_ALIGN_START);
  gtk_widget_set_hexpand(flow, TRUE);
  return flow;
}

// Returns a new box with the title above the control; the box takes over a control that has no
// parent yet. A title wraps at about 24 characters, so a long one grows downwards and does not
// widen the row.
GtkWidget* make_labelled_control(GtkWidget* control, const char* label) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_hexpand(box, FALSE);
  gtk_widget_set_vexpand(box, FALSE);
  GtkWidget* title = gtk_label_new(label);
  gtk_style_context_add_class(gtk_widget_get_style_context(title), "qom-control-label");
  gtk_label_set_xalign(GTK_LABEL(title), 0.0f);
  gtk_widget_set_halign(title, GTK_ALIGN_START);
  gtk_label_set_line_wrap(GTK_LABEL(title), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(title), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(title), 24);
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), control, FALSE, FALSE, 0);
  return box;
}

// Paints the base colour over the whole area, then a dark edge on the left and a light one on the
// right, each 2 pixels wide. At a width of 12 the light edge covers 10 to 12 and the base shows
// from 2 to 10. The base is the #34495e of kCss written as fractions (0x34 is 52, and 52 / 255 is
// about 0.20), so a change of colour belongs in both places.
gboolean draw_separator(GtkWidget* widget, cairo_t* cr, gpointer) {
  int w = gtk_widget_get_allocated_width(widget);
  int h = gtk_widget_get_allocated_height(widget);
  // An area not yet given a size falls back to the 12 pixels requested for it and a height of 1,
  // which keeps the right edge's x from going negative.
  if (w < 1) w = 12;
  if (h < 1) h = 1;
  cairo_set_source_rgb(cr, 0.20, 0.29, 0.37);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.10, 0.16, 0.22);
  cairo_rectangle(cr, 0, 0, 2, h);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.68, 0.77, 0.84);
  cairo_rectangle(cr, w - 2, 0, 2, h);
  cairo_fill(cr);
  return FALSE;
}

// Needs GTK started and runs on its thread, once, before the main loop. Nothing is on screen until
// the last line, so the order of the steps above it never shows as a half-built window.
void build_main_window() {
  install_css();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kMainWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kMainWindowWidth, kMainWindowHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  // gtk_main_quit only tells the loop to return; it does not stop the signal, so
  // forget_widgets_on_destroy, connected to it further down, still runs.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "size-allocate", G_CALLBACK(on_window_size_allocate), nullptr);
  g_gui.window = window;

  GtkWidget* outer = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(outer), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(outer), GTK_SHADOW_NONE);
  gtk_widget_set_hexpand(outer, TRUE);
  gtk_widget_set_vexpand(outer, TRUE);
  gtk_container_add(GTK_CONTAINER(window), outer);

  GtkWidget* main_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(main_box), 8);
  gtk_widget_set_hexpand(main_box, TRUE);
  gtk_widget_set_vexpand(main_box, TRUE);
  gtk_widget_set_size_request(main_box, 420, 520);
  // A box cannot scroll by itself, so GTK places a viewport between it and the scroller. The size
  // requested above is what makes scroll bars appear once the window is smaller than the content.
  gtk_container_add(GTK_CONTAINER(outer), main_box);
  g_gui.main_box = main_box;

  // Of all the rows only the last, with the receivers and the log, is packed to expand, so it
  // takes the height left over by the others.
  gtk_box_pack_start(GTK_BOX(main_box), build_level_meter_row(), FALSE, TRUE, 4);
  gtk_box_pack_start(GTK_BOX(main_box), build_audio_path_row(), FALSE, FALSE, 4);
  gtk_box_pack_start(GTK_BOX(main_box), build_receiver_fields_row(), FALSE, FALSE, 4);
  gtk_box_pack_start(GTK_BOX(main_box), build_volume_row(), FALSE, TRUE, 2);
  log_volume_policy_lines();
  gtk_box_pack_start(GTK_BOX(main_box), build_buttons_row(), FALSE, FALSE, 4);
  gtk_box_pack_start(GTK_BOX(main_box), build_settings_row(), FALSE, FALSE, 4);
  gtk_box_pack_start(GTK_BOX(main_box), build_content_row(), TRUE, TRUE, 4);
  // Comes after all the rows, so the starting values set by their builders are in place before a
  // handler connected here can react to them.
  connect_settings_controls();

  // The idle callback cannot run before the main loop does, and so it comes after the show-all at
  // the end of this function.
  g_idle_add(show_separator_idle, nullptr);
  log_startup_lines_before_endpoints();
  refresh_wasapi_endpoints();
  refill_endpoint_combo();
  const guint refresh_tick = g_timeout_add(kGuiTickMs, on_gui_tick, nullptr);
  // Connected here and not beside the first destroy handler because it carries the timer's id,
  // which exists only now.
  g_signal_connect(window, "destroy", G_CALLBACK(forget_widgets_on_destroy), GUINT_TO_POINTER(refresh_tick));
  log_startup_lines_after_timers();
  set_tone_result_sink(post_tone_test_result);
  // Shows everything packed above except the separator, which is marked to be skipped and waits
  // for its idle callback.
  gtk_widget_show_all(window);
}
