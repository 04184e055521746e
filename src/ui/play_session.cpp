/*
 * Turns one press of Play into a running session. The controls are read into a PlayCapture on the
 * stack, the audio source then decides the latency profile, and the result goes to g_state and its
 * live playback_control. start_playback claims playback_active, takes a session id, clears what
 * the last session left behind and hands the worker thread its own arguments. The order matters:
 * the reset reads the profile back from g_state, so the commit comes first, and the reset must be
 * over before the new thread exists.
 */
#include "ui/play_session.h"

#include <gtk/gtk.h>

#include <exception>
#include <mutex>
#include <thread>

#include "alac/lane_mode.h"
#include "core/env.h"
#include "core/fault_handlers.h"
#include "core/log.h"
#include "core/text.h"
#include "pipeline/buffer_profile_resolution.h"
#include "pipeline/latency_profile.h"
#include "pipeline/level_meter.h"
#include "platform/process_signals.h"
#include "playback/app_state.h"
#include "playback/worker/payload_type_choice.h"
#include "playback/worker/playback_worker.h"
#include "playback/stop_request.h"
#include "session/session_serializer.h"
#include "ui/audio_file_selection.h"
#include "ui/gui_widgets.h"
#include "ui/process_threads.h"
#include "ui/source_rows.h"
#include "ui/volume_scale.h"

// Starts at 1 so that a first session differs from the 0 that spawn_worker writes to
// g_active_session_id when no thread could be created.
std::atomic<uint64_t> g_session_counter{1};

namespace {

constexpr const char* kLabTypeSwitch = "DUVURAV_SHOW_T103_LAB";

// What Play read from the window, before anything is stored.
struct PlayCapture {
  int source_row = 0;
  SourceKind source = SourceKind::AudioFile;
  SourceKind previous_source = SourceKind::AudioFile;
  // What the buffer combo showed. It is kept beside session_profile so the log lines can tell
  // whether the source overruled it.
  LatencyProfileId requested = LatencyProfileId::Monitoring60ms;
  LatencyProfileId session_profile = LatencyProfileId::Monitoring60ms;
  // Position in the endpoint list, or -1 when no particular endpoint was picked.
  int32_t endpoint_index = -1;
  int32_t stream_type = 96;
  // The choice as stored in g_state: 96, 106, or 0 when no fixed type was picked. payload_type
  // below is what that choice resolves to, and here it goes to the log lines only.
  int32_t payload_mode = 0;
  int32_t payload_type = 96;
  uint32_t lane = 0;
  bool pt106_lab = false;
  bool prefer_ipv6 = false;
  bool loop_file = false;
  bool hidden_t103 = false;
};

const char* profile_name(LatencyProfileId profile) { return latency_profile_name(static_cast<int32_t>(profile)); }

// Row 0 and "no row selected" both fall through to 0, which leaves the type to
// resolve_rtp_payload_type.
int32_t payload_mode_for_row(int row) {
  if (row == 1) return 96;
  if (row == 2) return 106;
  return 0;
}

// The hidden buffered type is kept only while its switch is still on.
int32_t stream_type_for_play() {
  // A negative row means nothing is selected and is looked up as row 0. With the switch off the
  // looked-up type is dropped and the realtime one returned.
  const int row = active_combo_row(g_gui.audio_mode_combo);
  const auto chosen = static_cast<int32_t>(stream_type_for_mode_index(row < 0 ? 0 : row));
  return env_flag(kLabTypeSwitch) ? chosen : static_cast<int32_t>(kStreamTypeRealtime);
}

// Touches no shared setting, so previous_source still shows what g_state held before this Play.
// The remaining check boxes are read later, in store_check_settings.
PlayCapture read_play_controls() {
  PlayCapture capture;
  capture.source_row = active_combo_row(g_gui.source_combo);
  capture.source = source_kind_for_row(capture.source_row);
  // Row 1 alone asks for the 2000 ms profile; row 0 and an empty selection both give the 60 ms
  // one.
  capture.requested = active_combo_row(g_gui.buffer_policy_combo) == 1 ? LatencyProfileId::MusicStreaming2000ms
                                                                   : LatencyProfileId::Monitoring60ms;
  {
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    capture.previous_source = g_state.source_kind;
  }
  const int endpoint_row = active_combo_row(g_gui.endpoint_combo);
  // Row 0 stands before the listed endpoints, so rows are one ahead of indexes: row 3 gives index
  // 2, while row 0 or no selection gives -1.
  capture.endpoint_index = endpoint_row >= 1 ? endpoint_row - 1 : -1;
  capture.stream_type = stream_type_for_play();
  capture.payload_mode = payload_mode_for_row(active_combo_row(g_gui.rtp_pt_combo));
  capture.pt106_lab = is_toggle_on(g_gui.pt106_lab_check);
  capture.payload_type = resolve_rtp_payload_type(capture.payload_mode, capture.pt106_lab);
  return capture;
}

void log_capture_order(const PlayCapture& c) {
  log_line("duVUrav RC2A5_SOURCE_CAPTURE_ORDER: combo_source_index=" + std::to_string(c.source_row) +
           " combo_source=" + quoted(source_kind_name(c.source)) +
           " global_source_before=" + quoted(source_kind_name(c.previous_source)) +
           " session_source=" + quoted(source_kind_name(c.source)) + " requested_profile=" +
           quoted(profile_name(c.requested)) +
           " capture_order=gtk_combo_then_profile_resolution_then_state_commit immutable_session_source=true");
}

// The source fixes the session's profile whatever the combo shows; the
// policy's own answer is only reported.
void resolve_session_profile(PlayCapture& c, const std::string& audio_path) {
  if (c.source == SourceKind::AudioFile) update_audio_path_label(audio_path, "play_session_capture");
  const LatencyProfileId resolved =
      resolve_effective_buffer_profile(c.source, c.requested, audio_path, false, std::string("play_button_capture"));
  // Depends on the source alone. From here on c.requested matters only for comparison and logging.
  c.session_profile = default_profile_for_source(c.source);
  log_line("duVUrav RC2A5_SOURCE_PROFILE_RESOLVED: source=" + quoted(source_kind_name(c.source)) +
           " gui_requested_profile=" + quoted(profile_name(c.requested)) +
           " h8_resolved_profile=" + quoted(profile_name(resolved)) +
           " source_resolved_profile=" + quoted(profile_name(c.session_profile)) +
           " forced_by_source_contract=" + bool_text(c.session_profile != c.requested) +
           " two_row_mapping=true wasapi_monitoring60_enforced=true test_tone_monitoring60_enforced=true "
           "audio_file_music2000_enforced=true experiment30_engine=false");
  // Moves the combo to the profile really in force, with the same row mapping as
  // read_play_controls. The request is already captured, and commit_session_settings runs later,
  // so a "changed" handler set off here cannot have the last word on the session's profile.
  if (c.session_profile != c.requested && g_gui.buffer_policy_combo != nullptr) {
    gtk_combo_box_set_active(GTK_COMBO_BOX(g_gui.buffer_policy_combo),
                             c.session_profile == LatencyProfileId::MusicStreaming2000ms ? 1 : 0);
  }
}

// Must run before start_playback, which loads g_state.prefer_ipv6 for the worker's arguments. The
// payload mode, lab flag and stream type logged here were captured earlier and are not read again.
void store_check_settings(PlayCapture& c) {
  c.prefer_ipv6 = is_toggle_on(g_gui.prefer_ipv6_check);
  c.loop_file = is_toggle_on(g_gui.loop_check);
  c.hidden_t103 = is_toggle_on(g_gui.hidden_t103_check);
  g_state.prefer_ipv6 = c.prefer_ipv6;
  g_state.loop_audio_file = c.loop_file;
  g_state.pt106_lab_mode = c.pt106_lab;
  g_state.hidden_type103_probe = c.hidden_t103;
  g_state.rtp_payload_type_mode = c.payload_mode;
  log_line(std::string("duVUrav_T106_RTP_PAYLOAD_GUI_CAPTURED: requested_rtp_payload=") +
           rtp_payload_mode_label(c.payload_mode) + " effective_rtp_payload_type=" + std::to_string(c.payload_type) +
           " effective_label=" + rtp_payload_mode_label(c.payload_type) + " pt106_lab_mode=" + bool_text(c.pt106_lab) +
           " setup_stream_type=" + std::to_string(c.stream_type) +
           " namespace_guard=setup_stream_type_not_changed second_receiver_volume_control_removed=true "
           "applies_to_next_playback_session=true");
  log_line(std::string("zeVAdez IP_FAMILY_GUI_PLAY_CAPTURED: prefer_ipv6_endpoint=") + bool_text(c.prefer_ipv6) +
           " gui_checkbox=true ipv4_fallback_allowed=true");
}

// One lock covers the whole group, so a reader holding settings_mutex cannot see the source of
// this Play with the profile or stream type of the one before. The cast of c.lane relies on
// on_play_clicked having clamped it.
void commit_session_settings(const PlayCapture& c) {
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  g_state.source_kind = c.source;
  g_state.latency_profile = c.session_profile;
  g_state.stream_type = c.stream_type;
  g_state.rtp_payload_type_mode = c.payload_mode;
  g_state.alac_lane_mode = static_cast<AlacLaneMode>(c.lane);
  g_state.loop_audio_file = c.loop_file;
  g_state.experiment30_engine = false;
}

// Writes a log line and changes nothing. The two lane flags are thresholds: lane 1 logs both as
// false, lane 2 logs only force_own_alac352 as true, and lane 3 logs both as true.
void log_profile_captured(const PlayCapture& c) {
  const LatencyProfile& p = get_latency_profile(static_cast<int32_t>(c.session_profile));
  const std::string payload_label = rtp_payload_mode_label(c.payload_type);
  log_line(std::string("zeVAdez PLAY_UI_PROFILE_CAPTURED: requested_label=") + profile_name(c.requested) +
           " source_resolved_label=" + p.name + " effective_label=" + p.name +
           " airplay_stream_type=" + std::to_string(c.stream_type) +
           " airplay_mode=" + airplay_stream_type_name(static_cast<uint32_t>(c.stream_type)) +
           " push_frames=" + std::to_string(p.push_frames) +
           " file_prebuffer_frames=" + std::to_string(p.file_prebuffer_frames) +
           " wasapi_prebuffer_frames=" + std::to_string(p.wasapi_prebuffer_frames) +
           " setup_latency_min=" + std::to_string(p.setup_latency_min) +
           " setup_latency_min_serialized=" + std::to_string(p.setup_latency_min) +
           " setup_latency_contract=matches_bplist setup_latency_max=" + std::to_string(p.setup_latency_max) +
           " wasapi_capture_buffer_ms=" + std::to_string(p.wasapi_capture_buffer_ms) +
           " wasapi_idle_sleep_ms=" + std::to_string(p.wasapi_idle_sleep_ms) +
           " receiver_latency_guard=serialized_latencyMin_22050_product_floor alac_backend_mode=" +
           alac_lane_mode_policy_name(c.lane) + " request_ag0_lab_send=" + bool_text(c.lane >= 3) +
           " force_own_alac352=" + bool_text(c.lane >= 2) + " prefer_ipv6_endpoint=" + bool_text(c.prefer_ipv6) +
           " loop_audio_file=" + bool_text(c.loop_file) +
           " allow_experiment30_audio_file_lab=false hidden_t103_contract_probe=" + bool_text(c.hidden_t103) +
           " pt106_lab_mode=" + bool_text(c.pt106_lab) +
           " requested_rtp_payload=" + rtp_payload_mode_label(c.payload_mode) +
           " effective_rtp_payload_type=" + std::to_string(c.payload_type) +
           " effective_rtp_payload_label=" + payload_label);
}

// The cast drops any fraction, so 7.9 becomes 7. Without the spin button the scan time is 5
// seconds.
int32_t scan_seconds_value() {
  return g_gui.scan_seconds_spin != nullptr
             ? static_cast<int32_t>(gtk_spin_button_get_value(GTK_SPIN_BUTTON(g_gui.scan_seconds_spin)))
             : 5;
}

double volume_dbfs() {
  return g_gui.volume_scale != nullptr ? gtk_range_get_value(GTK_RANGE(g_gui.volume_scale)) : kVolumeDefaultDbfs;
}

// The thread is moved out under its mutex and joined after the mutex is released.
void join_finished_worker(bool only_when_idle) {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(g_playback_thread_mutex);
    // With only_when_idle set, a worker that is still active is left alone, so the GTK thread does
    // not wait for it. With false the call blocks until the thread has ended.
    if (!g_playback_thread.joinable() || (only_when_idle && g_state.playback_active.load())) return;
    finished = std::move(g_playback_thread);
  }
  // Waiting here, outside the block, leaves g_playback_thread_mutex free meanwhile. The move has
  // already made g_playback_thread non-joinable, so a new thread can be assigned to it.
  finished.join();
}

// Runs after playback_active was claimed and before the worker is created, so the new worker
// starts with all of this already in place.
void reset_for_new_session(uint64_t session_id, float gain) {
  // A stop raised during the last session would otherwise still stand when the new worker begins.
  g_state.stop = false;
  g_transport_chain_seen = false;
  g_transport_pass_shown = false;
  reset_stop_source(session_id);
  reset_level_meter();
  g_level_meter.update_count = 0;
  g_level_meter.frame_total = 0;
  g_level_meter.has_signal = false;
  remove_local_wav_dumps();
  log_line(
      "duVUrav WIP10_LOCAL_WAV_DUMPS_RESET: files=duVUrav_M13_PCM_ENTERING_ALAC.wav,"
      "duVUrav_M14_LOCAL_ALAC_DECODE_FIRST100.wav per_session=true");
  {
    // The profile comes from g_state, not from an argument, so it must have been committed by now.
    // on_play_clicked has set the same live values already; setting them here as well covers a
    // direct call of start_playback.
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    const auto profile = static_cast<int32_t>(g_state.latency_profile);
    static_cast<void>(set_live_source_gain(g_state.playback_control, gain));
    static_cast<void>(set_live_push_and_prebuffer_frames(g_state.playback_control,
                                                         latency_profile_push_frames(profile),
                                                         latency_profile_file_prebuffer_frames(profile)));
  }
  log_line(
      "zeVAdez PLAYBACK_CONTROL_RESET: stale stop ignored via g_state.stop=false; volume/profile copied into "
      "PlaybackControl for new session");
  // Filled under control_session_mutex but logged after its release, so the lock is not held while
  // the log is written.
  std::string lines;
  {
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    arm_session_serializer(g_state.control_session, lines);
  }
  if (!lines.empty()) log_line(lines);
}

void spawn_worker(PlaybackWorkerArgs args) {
  // Assigning to a std::thread that is still joinable ends the process, so any leftover thread is
  // joined first. This has to come before the lock below, because the join takes the same
  // non-recursive mutex.
  join_finished_worker(false);
  log_line(
      "zeVAdez PLAYBACK_THREAD_CREATE: spawning background worker from GTK callback; GTK thread will not run "
      "network/ALAC work directly.");
  std::lock_guard<std::mutex> lock(g_playback_thread_mutex);
  try {
    // The closure owns the arguments, so nothing refers to the caller's stack once this function
    // returns. fault_stack is declared ahead of the worker call and therefore outlives it on that
    // thread.
    g_playback_thread = std::thread([worker_args = std::move(args)] {
      const ThreadFaultStack fault_stack;
      playback_worker_main(worker_args);
    });
  } catch (const std::exception& error) {
    // std::thread reports a failed start by throwing. The session id stays used up: if session 4
    // fails here, the next Play gets 5.
    g_active_session_id = 0;
    g_state.playback_active.exchange(false);
    report_fault_line(std::string("zeVAdez PLAYBACK_THREAD_CREATE_EXCEPTION: ") + error.what());
  }
}

}  // namespace

// Settings and live values are stored before start_playback looks at the busy flag. A Play pressed
// during a running session therefore still updates them, although no second session starts.
void on_play_clicked() {
  PlayCapture capture = read_play_controls();
  log_capture_order(capture);
  std::string audio_path;
  g_state.experiment30_engine = false;
  {
    // The path is copied so that the lock is released before profile resolution, which touches
    // widgets and writes log lines.
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    audio_path = g_state.audio_file_path;
  }
  resolve_session_profile(capture, audio_path);
  // Clamped first because the number is later cast to AlacLaneMode and compared with lane
  // thresholds.
  capture.lane = clamp_alac_lane_index(active_combo_row(g_gui.alac_backend_combo));
  on_alac_lane_mode_changed(g_state.alac_lane_mode, capture.lane, "play_capture");
  store_check_settings(capture);
  commit_session_settings(capture);

  const float gain = dbfs_to_gain(volume_dbfs());
  const auto profile = static_cast<int32_t>(capture.session_profile);
  static_cast<void>(set_live_push_and_prebuffer_frames(g_state.playback_control, latency_profile_push_frames(profile),
                                                       latency_profile_file_prebuffer_frames(profile)));
  static_cast<void>(set_live_source_gain(g_state.playback_control, gain));
  log_profile_captured(capture);
  start_playback(read_entry_text(g_gui.ip_entry), read_entry_text(g_gui.nickname_entry), gain,
                 capture.endpoint_index, scan_seconds_value());
}

void start_playback(std::string typed_address, std::string receiver_keyword, float gain, int32_t endpoint_index,
                    int32_t scan_seconds) {
  // A worker that has finished leaves its thread object joinable until someone joins it. This
  // collects it without waiting for one that is still active.
  join_finished_worker(true);
  // exchange tests and claims the flag in one step, so of two callers just one can see false and
  // go on.
  if (g_state.playback_active.exchange(true)) {
    log_line("Playback already busy.");
    return;
  }
  const uint64_t session_id = g_session_counter.fetch_add(1);
  reset_for_new_session(session_id, gain);
  PlaybackWorkerArgs args;
  args.typed_address = std::move(typed_address);
  args.receiver_keyword = std::move(receiver_keyword);
  args.endpoint_index = endpoint_index;
  args.scan_seconds = scan_seconds;
  args.session_id = session_id;
  args.prefer_ipv6 = g_state.prefer_ipv6.load();
  spawn_worker(std::move(args));
}
