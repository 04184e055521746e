/*
 * Writes the startup lines as key=value text through log_line, in three groups that the caller
 * places around its own startup steps. Most of the text is literal and does not follow the
 * constants or settings it describes, so a changed default has to be changed here as well. The
 * live parts are the build banner, the window title, the telemetry file name, the diagnostic flag,
 * two environment flags and the type 103 line. Nothing here changes a setting.
 */
#include "ui/startup_lines.h"

#include <string>

#include "alac/type103_plan.h"
#include "core/build_info.h"
#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "ui/window_title.h"

namespace {

// The keys that three lines share; the runtime flag is read anew for each line.
std::string logging_keys() {
  // The result has no space at either end, so a caller has to supply one on both sides or
  // neighbouring keys run together. If the flag changes between two calls, the lines show
  // different values.
  return std::string(
             "darevo_log=false vuZUVav_log_compile_default=false vuZUVav_runtime_toggle_available=true "
             "vuZUVav_runtime_enabled=") +
         bool_text(g_runtime_diag_log_enabled.load()) + " qoALAC_log=false hotpath_log=false rtsp_cipher_sidecar=false";
}

}  // namespace

// The figures repeat those of ui/volume_scale.h as text: 110 dB in steps of 0.1 dB make 1100
// steps. Change both places together.
void log_volume_policy_lines() {
  log_line(
      "zeVAdez VOLUME_SLIDER_DBFS_POLICY: range=-110.0..0.0dBFS step_db=0.1 step_count=1100 default_snap=-20.0dBFS "
      "min_width_px=280 expands_with_main_window=true coarse_ticks=20dB fine_ticks=5dB "
      "backend_gain_conversion=pow10(db/20)_attenuation_only");
  log_line(
      "duVUrav WIN015_SECOND_RECEIVER_VOLUME_CONTROL_REMOVED: only_source_dbfs_slider_remains=true "
      "receiver_SET_PARAMETER_volume_disabled=true");
}

void log_startup_lines_before_endpoints() {
  // The banner comes first in this group, so that the lines after it can be matched to a build.
  log_line(std::string(build_banner()));
  // The title stands in quotes, so that a space inside it does not split the value when the line
  // is read as key=value pairs.
  log_line(std::string("duVUrav VERSION_PROOF: version=duVUrav_RC3A_COUNTER_FORENSICS_AND_FILE_FSM_CLEANUP "
                       "banner_emitted_at=startup gui_title=\"") +
           kMainWindowTitle + "\" telemetry_file=" + telemetry_file_name() +
           " sidecar_enabled=false session_health_enabled=true strict_guard_enabled=true gtk_callbacks_guarded=true "
           "playback_thread_seh_guarded=true runtime_mutex=enabled "
           "logging_policy=compile_time_plus_optional_runtime_vuzuvav_toggle " +
           logging_keys() + " crash_log=darevo_crash.log breadcrumb=disabled");
  log_line(
      "duVUrav RC1_GUI_READY: console_context_menu=Clear_Stop_Resume_Copy log_wrap=word_char log_autoscroll=tail "
      "controls_reflow=true vuZUVav_diagnostic_checkbox_compile_gated=true experiment_controls_hidden=true");
  log_line(
      "duVUrav WIP016H_RECEIVER_SIDEBAR_DOUBLE_CLICK_READY: left_sidebar=receiver_panel event=mouse_double_click_only "
      "action=select_device_populate_ip_raop_port_and_nickname_then_default_wasapi_loopback");
  // Fixed text: no cache size or socket buffer is looked up here, so the line tells what the build
  // is meant to do and not what was measured.
  log_line(
      "zeVAdez NETWORK_SAFE_RTP_GUARD: rtx_cache_packets=profile_dynamic_32768_to_65536 "
      "udp_socket_buffers=best_effort rtp_packet_clock_untouched=true heartbeat_wip005_preserved=true");
  log_line(
      "zeVAdez STOP_SOURCE_AUDIT_READY: typed_stop_sources=true stale_session_guard=true "
      "heartbeat_exit_reports_stop_source=true audio_worker_exception_fails_mchain=true");
  log_line(
      "duVUrav GUI_PATCH_PROOF: audio_path_untouched=true rtp_packet_clock_untouched=true "
      "feedback_heartbeat_untouched=true console_right_click_menu=true console_pause_resume=true "
      "vuZUVav_diagnostic_checkbox_compile_gated=true gtk_separator_painted=true log_tail_follow=true "
      "controls_reflow=true stereo_meter=60hz_atomic_hanoi_egress alac_backend_dropdown=true "
      "old_force_own_checkbox_removed=true");
  log_line("duVUrav LOGGING_POLICY_READY: authority=compile_time_plus_optional_runtime_vuzuvav "
           "gui_controls_vuzuvav_only=compile_gated " +
           logging_keys() +
           " console_context_menu=true bonjour_scan_worker_thread=true combined_scan_worker_thread=true "
           "gtk_thread_blocking=false duplicate_scan_guard=true gtk_calls_worker=false");
  // Both environment flags are read just to be reported; nothing in this function acts on them.
  // The rest of the mode list is literal text, so a mode that is added or renumbered has to be
  // edited here too.
  log_line(std::string("zeVAdez ALAC_BACKEND_DROPDOWN_READY: modes=5 mode0=auto_native_apple_ONLY "
                       "mode1=native_apple_reference_decode_gate mode2=qoown_safe_escape_production "
                       "mode3=qoown_ag0_gated_HYBRID_send_native_fallback mode4=daZOREzid_OracleLMQGold "
                       "gui_authority=true env_seed_only=false env_runtime_override_allowed=false "
                       "env_ZEVADEZ_FORCE_OWN_ALAC352=") +
           bool_text(env_flag("ZEVADEZ_FORCE_OWN_ALAC352")) + " env_QOALAC352_GUI_ORACLE_GATEOK_FULL_CHAIN=" +
           bool_text(env_flag("QOALAC352_GUI_ORACLE_GATEOK_FULL_CHAIN")) +
           " applies_to_next_playback_session=true old_force_own_checkbox_removed=true rc1_default_mode_index=0 "
           "env_seed_ignored_for_rc1=true");
  // Takes the shared logging keys once more, so the runtime flag shown is the one in force when
  // this line is built.
  log_line("duVUrav DISK_LOGS_READY: authority=compile_time_plus_optional_runtime_vuzuvav " + logging_keys() +
           " vuZUVav_rotation=max_16MiB_keep_1_previous runtime_extractor_file=available_when_enabled "
           "legacy_duplicate=disabled rtsp_cipher_sidecar=disabled_by_release_policy");
}

void log_startup_lines_after_timers() {
  log_line(
      "zeVAdez STEREO_LEVEL_METER_READY: source=HanoiCoreBroadcast_egress thread_safe=atomics refresh_hz=60 "
      "range_dbfs=-110_to_0 left=blue right=red ticks=coarse_10db_fine_5db audio_path_untouched=true");
  // The frame marks are literals. Three are whole multiples of the packet size of 352 named in the
  // same line: 2816 is 8 packets, 4224 is 12 and 5632 is 16. The value 22050 appears again in the
  // next line, so the two have to be kept equal.
  log_line(
      "zeVAdez LATENCY_GOVERNOR_READY: profiles=Monitoring_60ms,MusicStreaming_2000ms experiment_profile_hidden=true "
      "governs=source_push,file_prebuffer,wasapi_prebuffer,wasapi_capture_buffer,setup2_latency "
      "h11k_graph_owned_wasapi_live_clamp=enabled_for_WASAPI_only runtime_buffer_governor_decides=true "
      "streamhandle_ddr_actuates=true receiver_pll_advisory_sensor=true bottom_frames=0 target_frames=2816 "
      "soft_high_frames=4224 hard_high_frames=5632 emergency_high_frames=11025 audio_file_no_trim=true "
      "test_tone_no_trim=true rtp_packet_clock_fixed=352 type96_product_policy_ladder=true "
      "receiver_latency_guard=serialized_latencyMin_22050_product_floor");
  // The three profiles named here must match default_profile_for_source, which gives the long
  // buffer to files and the short one to loopback and the tone.
  log_line(
      "duVUrav_RC1 PRODUCT_DEFAULTS_READY: audio_file_profile=MusicStreaming_2000ms wasapi_profile=Monitoring_60ms "
      "test_tone_profile=Monitoring_60ms alac_backend=auto_native_apple_ONLY experiment_controls_hidden=true "
      "experiment_engine_compile_time_enabled=false strict_m11=true h11o_preserved=true h11f_preserved=true "
      "setup2_latency_min_serialized=22050");
  // Unlike the literal lines above, this text comes from a formatter in the type 103 plan.
  log_line(format_type103_hidden_lab_alignment());
  // Stays last, so that in this group it follows the lines on meters, latency and defaults.
  log_line("Ready.");
}
