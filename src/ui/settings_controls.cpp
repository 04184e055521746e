/*
 * Turns widget signals into values in g_state, log lines and, for the volume and the tone toggle,
 * immediate action. connect_settings_controls binds the widgets: the slider through volume_stub,
 * the others through the GuardedHandler constants. Handlers also work through each other's
 * signals: the tone toggle selects a source row, the source handler selects a buffer row, and that
 * combo's handler stores the profile. The volume path snaps the slider to the dB grid and then
 * sets the gain of both the playback control and an open stream. The plain bool flags carry no
 * lock, so the handlers must stay on the GTK thread.
 */
#include "ui/settings_controls.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/text.h"
#include "net/ipv6_preflight.h"
#include "pipeline/latency_profile.h"
#include "pipeline/stream_handle.h"
#include "playback/app_state.h"
#include "playback/stop_request.h"
#include "ui/guarded_callback.h"
#include "ui/gui_widgets.h"
#include "ui/play_session.h"
#include "ui/play_stop_scan.h"
#include "ui/source_rows.h"
#include "ui/volume_scale.h"

std::atomic<bool> g_volume_snap_guard{false};

namespace {

// Lower bound for the gain before log10: a gain of 0 becomes 20*log10(3.162e-6) = -110 dB, the
// bottom of the scale, instead of minus infinity.
constexpr double kGainFloor = 3.162277660168379e-6;  // 10^(-110/20)

// Stores a check button's state for the next session and says so in one line.
bool store_check_state(GtkWidget* check, std::atomic<bool>& setting, const char* head, const char* tail) {
  // Read once, so that the stored, logged and returned states cannot differ.
  const bool on = is_toggle_on(check);
  setting = on;
  log_line(std::string(head) + bool_text(on) + tail);
  return on;
}

std::string absolute_path_or_unavailable(const char* name) {
  // realpath needs room for PATH_MAX bytes when the caller supplies the buffer. It fails for a
  // file that does not exist, which gives "unavailable".
  char resolved[PATH_MAX];
  return realpath(name, resolved) != nullptr ? std::string(resolved) : std::string("unavailable");
}

void on_buffer_profile_combo_changed(GtkWidget* combo) {
  // Row 1 is the long buffer. Any other row, also -1 for no selection, gives the short one.
  const bool long_buffer = gtk_combo_box_get_active(GTK_COMBO_BOX(combo)) == 1;
  on_buffer_profile_changed(long_buffer ? LatencyProfileId::MusicStreaming2000ms : LatencyProfileId::Monitoring60ms,
                            "gtk_changed");
}

// GTK does not emit the slider's "value-changed" inside its own emission: the
// snap's nested change is emitted again right after the handler returns, when
// the guard byte is already clear. The handler notes whether the nested change
// arrived under the guard; when it did not, the echo still to come is dropped
// here, so one move gives one effective volume change. GTK thread only.
bool g_snap_echo_seen = false;
bool g_snap_echo_pending = false;

// The slider's stub tests the snap guard before it enters the guarded region.
void volume_stub(GtkWidget* scale, gpointer) {
  // Reached when GTK delivers the snap's change while gtk_range_set_value is still running. Noting
  // it tells the outer handler that no later echo is due.
  if (g_volume_snap_guard.load()) {
    g_snap_echo_seen = true;
    return;
  }
  // The late echo of a snap. The flag is cleared as it is used, so exactly one emission is dropped
  // and the next move of the slider counts again.
  if (g_snap_echo_pending) {
    g_snap_echo_pending = false;
    return;
  }
  run_guarded_callback("volume value-changed", [&] { on_volume_value_changed(scale); });
}

// Set while the window itself turns the tone toggle off because no session
// runs any more: that is no user's Stop. GTK thread only.
bool g_tone_toggle_following_session = false;

// The label and colour that say whether the toggle is on.
void show_tone_toggle_state(GtkWidget* toggle) {
  // Called from the click handler and from follow_session_with_tone_toggle. The second call is
  // needed because the click handler returns before its own call while the window itself turns the
  // toggle off.
  GtkStyleContext* style = gtk_widget_get_style_context(toggle);
  if (is_toggle_on(toggle)) {
    gtk_button_set_label(GTK_BUTTON(toggle), "Stop Test Tone");
    gtk_style_context_add_class(style, "qom-test-tone-active");
  } else {
    gtk_button_set_label(GTK_BUTTON(toggle), "Test Tone 1 kHz / 100s");
    gtk_style_context_remove_class(style, "qom-test-tone-active");
  }
}

// These constants live as long as the program, so a signal connection can refer to them at any
// time. Each pairs a descriptive name with the function to run.
const GuardedHandler kSourceChanged{"audio source changed", on_source_changed};
const GuardedHandler kProfileChanged{"buffer profile changed", on_buffer_profile_combo_changed};
const GuardedHandler kPreferIpv6{"prefer IPv6 endpoint toggled", on_prefer_ipv6_toggled};
const GuardedHandler kDiagLog{"vuZUVav diagnostic log toggled", on_runtime_diag_log_toggled};
const GuardedHandler kLoopFile{"Loop-play Audio File toggled", on_loop_audio_file_toggled};
const GuardedHandler kPt106{"enable PT106 lab mode toggled", on_pt106_lab_toggled};
const GuardedHandler kToneToggle{"Test Tone 1 kHz / 100s toggle", on_test_tone_toggled};
const GuardedHandler kHiddenT103{"hidden Type103 contract probe toggled", on_hidden_type103_probe_toggled};

}  // namespace

// Takes a linear gain, converts it to dB and puts it on the grid again, so that a caller's
// off-grid gain is never applied as it stands. A gain of 0.1 gives -20.0 dB and is applied as 0.1;
// a gain above 1 is clamped to 0 dB. The gain goes to the playback control whether or not a stream
// is open, and to the stream only if a handle exists.
void apply_software_volume(float gain, const char* reason) {
  const double dbfs = round_dbfs(20.0 * std::log10(std::max(static_cast<double>(gain), kGainFloor)));
  const float applied = dbfs_to_gain(dbfs);
  static_cast<void>(set_live_source_gain(g_state.playback_control, applied));
  // Held to the end of the function, so that the null check, set_volume and the logged session id
  // refer to the same stream for all code that changes the handle under this mutex.
  std::lock_guard<std::mutex> lock(g_active_stream_handle.mutex);
  const bool active = g_active_stream_handle.handle != nullptr;
  if (active) set_volume(*g_active_stream_handle.handle, applied);
  char line[512];
  // snprintf cuts the line at the buffer's size, so a long reason shortens the log line but cannot
  // overrun it.
  std::snprintf(line, sizeof line,
                "zeVAdez LIVE_SOFTWARE_VOLUME_SET dbfs=%.1f gain=%.6f range_dbfs=[%.6f,%.6f] step_db=%.6f "
                "step_count=%d active_handle=%s session_id=%llu reason=%s "
                "path=GTK_dBFS_slider_to_PCM_gain_before_ALAC_not_RTP_header",
                dbfs, static_cast<double>(applied), kVolumeMinDbfs, kVolumeMaxDbfs, kVolumeStepDb, kVolumeStepCount,
                bool_text(active), static_cast<unsigned long long>(g_active_stream_handle.session_id),
                reason != nullptr ? reason : "unknown");
  log_line(line);
}

void on_volume_value_changed(GtkWidget* scale) {
  const double value = gtk_range_get_value(GTK_RANGE(scale));
  const double snapped = round_dbfs(value);
  // Grid values are computed as steps * 0.1 - 110, so a slider already on the grid may differ in
  // the last bits. The tolerance keeps such a difference from causing another snap.
  if (std::fabs(value - snapped) > 0.00001) {
    // The order matters: clear the note, raise the guard, move the slider, lower the guard, then
    // see whether the change arrived. With the slider at -20.04 it is moved to -20.0; if
    // volume_stub did not run meanwhile, the note is still false, pending becomes true and the
    // emission after this handler is dropped. If it did run, pending stays false and the next real
    // move is not lost.
    g_snap_echo_seen = false;
    g_volume_snap_guard = true;
    gtk_range_set_value(GTK_RANGE(scale), snapped);
    g_volume_snap_guard = false;
    g_snap_echo_pending = !g_snap_echo_seen;
  }
  // Label and gain come from the snapped value, not from the raw one, so what is shown is what is
  // applied.
  const float gain = dbfs_to_gain(snapped);
  if (g_gui.volume_value_label != nullptr) {
    gtk_label_set_text(GTK_LABEL(g_gui.volume_value_label), format_volume_label(snapped, gain).c_str());
  }
  apply_software_volume(gain, "gtk_value_changed_dbfs_slider");
}

// Stores the profile in every case, but passes its frame counts to the playback control only while
// idle. During a session the control keeps its present counts, and the second log line says that
// the change waits for the next one.
void on_buffer_profile_changed(LatencyProfileId profile, const char* reason) {
  const auto id = static_cast<int32_t>(profile);
  const uint32_t push = latency_profile_push_frames(id);
  const uint32_t prebuffer = latency_profile_file_prebuffer_frames(id);
  // Read once, so that the decision below and both log lines agree even if playback starts or ends
  // meanwhile.
  const bool active = g_state.playback_active.load();
  {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    g_state.latency_profile = profile;
  }
  if (!active) static_cast<void>(set_live_push_and_prebuffer_frames(g_state.playback_control, push, prebuffer));
  log_line(std::string("zeVAdez LIVE_BUFFER_PROFILE_SET label=") + latency_profile_name(id) +
           " push_frames=" + std::to_string(push) + " requested_prebuffer_frames=" + std::to_string(prebuffer) +
           " wasapi_effective_prebuffer_frames=" + std::to_string(latency_profile_wasapi_prebuffer_frames(id)) +
           " active_session=" + bool_text(active) + " reason=" + (reason != nullptr ? reason : "unknown") +
           " policy=" +
           (active ? "WIP016H10_policy_lifecycle_pending_next_session_no_midstream_mutation"
                   : "applied_to_idle_playback_control"));
  if (active) {
    log_line("duVUrav WIP016H10_POLICY_LIFECYCLE: session_id=" + std::to_string(g_active_session_id.load()) +
             " ui_requested_change=" + quoted(latency_profile_name(id)) +
             " active_session_policy_unchanged=true applies_to_next_session=true mutable_mid_session=false");
  }
}

// Selects the buffer profile that belongs to the new source; the source itself is not stored in
// g_state here. Row 0 is a file, so the buffer combo goes to row 1, the long buffer; row 2 is the
// tone, so it goes to row 0.
void on_source_changed(GtkWidget* combo) {
  const SourceKind kind = source_kind_for_row(gtk_combo_box_get_active(GTK_COMBO_BOX(combo)));
  const LatencyProfileId profile = default_profile_for_source(kind);
  const int profile_row = profile == LatencyProfileId::MusicStreaming2000ms ? 1 : 0;
  if (g_gui.buffer_policy_combo != nullptr &&
      gtk_combo_box_get_active(GTK_COMBO_BOX(g_gui.buffer_policy_combo)) != profile_row) {
    // Changing the row emits the combo's "changed", and through it on_buffer_profile_changed
    // stores the profile. That is why nothing is stored directly here.
    gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.buffer_policy_combo), profile_row);
  }
  log_line("duVUrav_RC1 SOURCE_DEFAULT_PROFILE_SELECTED: source=" + quoted(source_kind_name(kind)) +
           " profile=" + quoted(latency_profile_name(profile)) +
           " product_default=true experiment_controls_hidden=true current_active_stream_unchanged=true");
}

void on_test_tone_toggled(GtkWidget* toggle) {
  // The window is turning the toggle off after a session ended. Going on would call Stop as if the
  // user had clicked.
  if (g_tone_toggle_following_session) return;
  show_tone_toggle_state(toggle);
  if (!is_toggle_on(toggle)) {
    log_line("duVUrav WIP09_TEST_TONE_BUTTON: active=false color=default action=stop_playback");
    on_stop_release_clicked();
    return;
  }
  // Row 0 is mono and is stored as 1; other rows are stored as 2 for stereo.
  const bool mono = active_combo_row(g_gui.tone_channel_combo) == 0;
  {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    g_state.tone_channel_mode = mono ? 1 : 2;
  }
  // Row 2 is the tone in source_kind_for_row. If the row changes, on_source_changed also selects
  // the short buffer, all before Play runs.
  if (g_gui.source_combo != nullptr) gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.source_combo), 2);
  log_line(std::string("duVUrav WIP09_TEST_TONE_BUTTON: active=true color=lime frequency_hz=1000 level_dbfs=-6 "
                       "duration_seconds=100 channel_mode=") +
           (mono ? "mono" : "stereo") + " action=start_playback_with_test_tone_source");
  // Comes last, so that the channel mode and the source row are already set when the session
  // starts.
  on_play_clicked();
}

void follow_session_with_tone_toggle() {
  GtkWidget* toggle = g_gui.tone_toggle;
  // Acts only on a toggle that is still on while no playback is active, so repeated calls from the
  // window's refresh do nothing more.
  if (toggle == nullptr || !is_toggle_on(toggle) || g_state.playback_active.load()) return;
  // gtk_toggle_button_set_active emits "toggled" before it returns, so the flag has to be set
  // around exactly this call.
  g_tone_toggle_following_session = true;
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), FALSE);
  g_tone_toggle_following_session = false;
  show_tone_toggle_state(toggle);
}

void on_pt106_lab_toggled(GtkWidget* check) {
  store_check_state(check, g_state.pt106_lab_mode, "duVUrav_T106 LAB_MODE_TOGGLE: enabled=",
                    " default=false product_default=off auto_selector_tries_pt106_on_type96_when_enabled=true "
                    "fallback_to_pt96_on_setup_or_record_failure=true applies_to_next_playback_session=true");
}

void on_hidden_type103_probe_toggled(GtkWidget* check) {
  store_check_state(check, g_state.hidden_type103_probe, "duVUrav_T106 HIDDEN_TYPE103_CONTRACT_PROBE_TOGGLE: enabled=",
                    " default=false hidden_lab_only=true not_official=true brute_force=false whitelist_only=true "
                    "fresh_rtp_blocked_until_setup2_record_ok=true applies_to_next_playback_session=true");
}

void on_loop_audio_file_toggled(GtkWidget* check) {
  store_check_state(check, g_state.loop_audio_file,
                    "duVUrav WIP016H11I_LOOP_AUDIO_FILE_GUI_SELECTED: loop_audio_file=",
                    " applies_to_next_playback_session=true current_active_stream_unchanged=true "
                    "source_scope=AudioFile_only wasapi_loopback_unchanged=true test_tone_unchanged=true "
                    "graph_timing_unchanged=true");
}

// Stores the choice first and then checks the host. The check runs for both on and off and affects
// only the log lines: a host that is not ready neither clears the box nor changes the stored
// value.
void on_prefer_ipv6_toggled(GtkWidget* check) {
  const bool on = store_check_state(check, g_state.prefer_ipv6, "zeVAdez IP_FAMILY_GUI_SELECTED: prefer_ipv6_endpoint=",
                                    " gui_authority=true ipv4_fallback_allowed=true "
                                    "applies_to_next_playback_session=true current_active_stream_unchanged=true");
  const Ipv6Readiness readiness = probe_host_ipv6_readiness();
  log_line(format_host_ipv6_preflight(readiness, on));
  log_line(format_host_ipv6_prompt(readiness, on));
  if (on && !is_host_ipv6_ready(readiness)) {
    log_line(
        "zeVAdez HOST_IPV6_PREFLIGHT_WARNING: checkbox_remains_selected_for_user_intent=true "
        "next_playback_will_auto_fallback_to_ipv4_until_host_ipv6_ready=true");
  }
}

// The two directions order their steps differently. Switching off logs its line while the flag is
// still set and clears it afterwards; switching on sets the flag before it writes.
void on_runtime_diag_log_toggled(GtkWidget* check) {
  if (!is_toggle_on(check)) {
    log_line(
        "duVUrav_RC2A5_PATCH1 VUZUVAV_RUNTIME_TOGGLE: enabled=false sink=vuZUVav.log "
        "close_marker_written_before_disable=true hotpath=false qotrqx=false qoALAC=false rtsp_cipher_sidecar=false");
    g_runtime_diag_log_enabled = false;
    return;
  }
  g_runtime_diag_log_enabled = true;
  append_log_line(kRuntimeDiagLogName,
                  "duVUrav_RC2A5_PATCH1 VUZUVAV_FILE_PROBE: enabled=true runtime_gate=true "
                  "file_created_immediately=true scope=standard_runtime_only hotpath=false qotrqx=false qoALAC=false "
                  "rtsp_cipher_sidecar=false",
                  false);
  // Logged after the append to the same file name, because realpath gives a path only for a file
  // that exists.
  log_line("duVUrav_RC2A5_PATCH1 VUZUVAV_RUNTIME_TOGGLE: enabled=true sink=vuZUVav.log absolute_path=" +
           absolute_path_or_unavailable(kRuntimeDiagLogName) +
           " default=false scope=standard_runtime_only hotpath=false qotrqx=false qoALAC=false "
           "rtsp_cipher_sidecar=false timing_perturbation_possible=true");
}

// The widgets in g_gui must have been created before this call. Values set on them earlier do not
// reach these handlers.
void connect_settings_controls() {
  // Connected directly, because volume_stub must look at the snap flags before it enters the
  // guarded region.
  g_signal_connect(g_gui.volume_scale, "value-changed", G_CALLBACK(volume_stub), nullptr);
  connect_guarded(g_gui.source_combo, "changed", kSourceChanged);
  connect_guarded(g_gui.buffer_policy_combo, "changed", kProfileChanged);
  connect_guarded(g_gui.prefer_ipv6_check, "toggled", kPreferIpv6);
  connect_guarded(g_gui.diag_log_check, "toggled", kDiagLog);
  connect_guarded(g_gui.loop_check, "toggled", kLoopFile);
  connect_guarded(g_gui.pt106_lab_check, "toggled", kPt106);
  connect_guarded(g_gui.hidden_t103_check, "toggled", kHiddenT103);
  connect_guarded(g_gui.tone_toggle, "toggled", kToneToggle);
}
