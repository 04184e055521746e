// Cycle head, connect and pair with retries, the cycle's stream contract and
// the strict ALAC lane guard before SETUP.
#include <chrono>
#include <mutex>
#include <thread>

#include "alac/lane_mode.h"
#include "core/build_info.h"
#include "core/log.h"
#include "core/text.h"
#include "net/endpoint.h"
#include "pipeline/latency_profile.h"
#include "playback/app_state.h"
#include "playback/worker/connect_retry_policy.h"
#include "playback/worker/plain_failure_line.h"
#include "playback/worker/recovery_cycle_policy.h"
#include "playback/worker/session_receiver.h"
#include "playback/stop_request.h"
#include "playback/worker/worker_connect.h"
#include "playback/worker/worker_lines.h"
#include "rtp/rtp_epoch.h"
#include "rtp/rtp_pacing.h"
#include "rtp/rtx_cache_global.h"
#include "session/connect_pair.h"
#include "session/session_serializer.h"
#include "session/teardown.h"

namespace {

void cycle_head(WorkerRun& run, CycleRecords& cycle) {
  if (cycle.cycle > 0) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
      arm_session_serializer(g_state.control_session, text);
    }
    const std::string why = "full_recovery_cycle_" + std::to_string(cycle.cycle);
    reset_rtsp_session_state(run.rtsp, run.args.session_id, why);
    reset_graph_authority(run.graph, run.args.session_id, why);
    request_rebuild(run.graph, "full_recovery_cycle_restart");
    log_if_any(text);
    log_line(format_rtsp_session_summary(run.rtsp, "zeVAdez C14_TARN_RTSP_STATE_RECOVERY_RESET"));
    log_line(format_graph_authority_summary(run.graph, "duVUrav WIP016_GRAPH_AUTHORITY_RECOVERY_RESET"));
    log_line("zeVAdez NET_RECOVERY_RESTART_BEGIN: cycle=" + std::to_string(cycle.cycle) +
             " max_restarts=3 source=" + source_kind_name(run.settings.source) +
             " file_resume_frame=" + std::to_string(run.file_resume.frame.load()) +
             " policy=full_HKP_SETUP1_SETUP2_RECORD_rebuild_after_stale_control_or_network_glitch");
  }
  set_session_health_priming(run.health);
  arm(run.graph, "session_engine_prime_before_connect");
  log_line(format_graph_authority_summary(run.graph, "duVUrav WIP016_GRAPH_AUTHORITY_ARMED"));
}

RefreshLines connect_retry_lines(uint32_t attempt) {
  const std::string number = std::to_string(attempt);
  return {"duVUrav RC3A_RECEIVER_NETWORK_CONNECT_RETRY_REFRESH_BEGIN: attempt=" + number +
              " reason=previous_hkp_connect_or_pair_failure fresh_bonjour_required=true",
          "duVUrav RC3A_RECEIVER_NETWORK_CONNECT_RETRY_REFRESH_RESULT: attempt=" + number,
          " success=false action=skip_connect reason=receiver_not_rediscovered", " stale_address_reuse=false"};
}

// The pairing steps, recorded after the whole pairing has succeeded.
void note_paired(WorkerRun& run, CycleRecords& cycle, uint32_t j, uint32_t attempts) {
  static const std::pair<ColdStartState, const char*> kSteps[] = {
      {ColdStartState::TcpConnected, "tcp_connected"},
      {ColdStartState::InfoRequested, "get_info_requested_inside_connect_with_pin"},
      {ColdStartState::InfoReady, "get_info_ready_or_best_effort_inside_connect_with_pin"},
      {ColdStartState::HkpPairM1Sent, "hkp_m1_sent_inside_connect_with_pin"},
      {ColdStartState::HkpPairM2Received, "hkp_m2_received_inside_connect_with_pin"},
      {ColdStartState::HkpPairM3Sent, "hkp_m3_sent_inside_connect_with_pin"},
      {ColdStartState::HkpPairM4Verified, "hkp_m4_verified_inside_connect_with_pin"},
      {ColdStartState::ControlCipherReady, "control_cipher_ready"},
  };
  for (const auto& [state, op] : kSteps) force_cold_start(run.cold_start, state, op, cycle.text);
  if (j > 1) {
    cycle.text += "duVUrav WIP016H7_COLD_START_HKP_BOOTSTRAP_RETRY_OK: attempt=" + std::to_string(j) +
                  " max_attempts=" + std::to_string(attempts) +
                  " action=fresh_tcp_hkp_session_recovered_before_setup " +
                  format_cold_start_snapshot(run.cold_start, "cold_start_fsm") + "\n";
  }
}

// The Play's first pairing settles who the receiver is: GET /info's id when
// it gives one, else the multicast DNS id of the record chosen at Play
// (identity_after_first_pairing). A rebuild's pairing never changes it.
void keep_receiver_identity(WorkerRun& run, CycleRecords& cycle) {
  if (cycle.connect_retry.after_stream) return;
  std::string info_id;
  {
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    const ControlSession& session = g_state.control_session;
    if (session.client) info_id = info_identity(session.client->info_body);
  }
  const SessionIdentity identity = identity_after_first_pairing(run.receiver_identity, info_id);
  run.receiver_identity = identity.id;
  cycle.text += "duVUrav SESSION_RECEIVER_IDENTITY: device_id=" + (identity.id.empty() ? std::string("none") : identity.id) +
                " source=" + identity_source_name(identity.source) +
                " every_later_connect_requires_it=" + bool_text(!identity.id.empty()) + "\n";
}

// The record of the failed connect cycle.failed_connect waits until it is
// known whether another connect follows it, so that it says what comes next.
void note_failed_connect(WorkerRun& run, CycleRecords& cycle, bool connect_follows) {
  fail_cold_start(run.cold_start, ColdStartFailure::PairSetupFail,
                  "connect_with_pin_failed attempt=" + std::to_string(cycle.failed_connect), cycle.text,
                  connect_follows);
  cycle.failed_connect = 0;
}

// Another connect follows a failed one: the failure, the retry and a fresh
// serializer for it. In a rebuild they go to the log at once, as the failed
// attempt's other lines did.
void note_retry(WorkerRun& run, CycleRecords& cycle, uint32_t attempts) {
  const uint32_t failed = cycle.failed_connect;
  note_failed_connect(run, cycle, true);
  force_cold_start(run.cold_start, ColdStartState::Retrying, "disconnect_backoff_retry_after_connect_fail", cycle.text);
  cycle.text += "duVUrav WIP016H7_COLD_START_HKP_BOOTSTRAP_RETRY: attempt=" + std::to_string(failed) +
                " max_attempts=" + std::to_string(attempts) +
                " action=disconnect_backoff_and_retry_fresh_tcp_hkp_session\n";
  {
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    arm_session_serializer(g_state.control_session, cycle.text);
  }
  if (cycle.connect_retry.after_stream) {
    log_attempt_lines(true, cycle.text);
    cycle.text.clear();
  }
}

// One connect-and-pair attempt; on failure the connection is closed and the
// cause kept in cycle.last_failure. `attempts` is 0 when a rebuild's
// attempts are bounded by time instead of by count.
bool connect_attempt(WorkerRun& run, CycleRecords& cycle, uint32_t j, uint32_t attempts) {
  if (cycle.failed_connect != 0) note_retry(run, cycle, attempts);
  set_cold_start_attempt(run.cold_start, j, attempts);
  force_cold_start(run.cold_start, ColdStartState::TcpConnecting, "fresh_tcp_hkp_connect_attempt_" + std::to_string(j),
                   cycle.text);
  if (transition_receiver_network(run.receiver_network, ReceiverNetworkState::Fresh,
                                  ReceiverNetworkState::EndpointBound, "endpoint_bound_for_hkp", cycle.text)) {
    transition_receiver_network(run.receiver_network, ReceiverNetworkState::EndpointBound,
                                ReceiverNetworkState::Pairing, "hkp_pairing_begin", cycle.text);
  }
  bool paired = false;
  {
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    paired = connect_with_pin(g_state.control_session, run.receiver, kDefaultTransientPin, cycle.text,
                              run.settings.prefer_ipv6, required_identity(run));
  }
  if (paired) {
    note_paired(run, cycle, j, attempts);
    keep_receiver_identity(run, cycle);
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    cycle.last_failure = AttemptFailure{g_state.control_session.last_connect_failure,
                                        g_state.control_session.last_pairing_error, {}, 0};
  }
  cycle.failed_connect = j;
  std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
  teardown_and_disconnect(g_state.control_session, cycle.text);
  return false;
}

const char* failure_cause_name(const AttemptFailure& failure) {
  if (failure.not_found_again) return "not_found_again";
  switch (failure.connect) {
    case ConnectFailure::NoEndpoint: return "no_address";
    case ConnectFailure::Refused: return "refused";
    case ConnectFailure::NoAnswer: return "no_answer";
    case ConnectFailure::PinRefused: return "pin_refused";
    case ConnectFailure::PairingFailed: return "pairing_failed";
    case ConnectFailure::OtherDevice: return "another_device";
    case ConnectFailure::Unconfirmed: return "unconfirmed";
    case ConnectFailure::IdsDisagree: return "ids_disagree";
    case ConnectFailure::None: break;
  }
  return "setup_refused";
}

// A rebuild's failed attempt and its retry, in the log at once: its attempts
// may go on for a minute, so their lines stay out of the console's view.
void log_outage_retry(CycleRecords& cycle, const ConnectRetryStep& step) {
  const ConnectRetry& retry = cycle.connect_retry;
  log_attempt_lines(true, cycle.text);
  cycle.text.clear();
  log_diagnostic_line("zeVAdez NET_RECOVERY_RECEIVER_UNREACHABLE: attempt=" + std::to_string(retry.failed_attempts) +
                      " tried_ms=" + std::to_string((retry.last_failure_ns - retry.began_ns) / 1'000'000) +
                      " window_ms=" + std::to_string(kOutageWindowMs) + " retry=" + bool_text(step.again) +
                      " pause_ms=" + std::to_string(step.pause_ms) + " cause=" + failure_cause_name(cycle.last_failure));
}

// Counts the attempt that just failed on cycle.last_failure and waits out the
// pause before the next one. False when no attempt follows, or a stop came:
// an attempt a stop cut short is no failed attempt, and nothing follows it.
bool pause_before_next_attempt(CycleRecords& cycle) {
  if (g_state.stop.load()) return false;
  const ConnectRetryStep step = after_failed_connect(cycle.connect_retry, cycle.last_failure, steady_clock_ns());
  if (cycle.connect_retry.after_stream) log_outage_retry(cycle, step);
  if (!step.again) return false;
  if (step.pause_ms > 0) pause_unless_stopped(step.pause_ms);
  return !g_state.stop.load();
}

// Tells the person, once per rebuild and as it begins, that the receiver it
// lost is being reconnected.
void announce_rebuild(WorkerRun& run) {
  if (run.reconnecting || g_state.stop.load()) return;
  log_plain_line(plain_reconnecting_line(worker_endpoint_text(run.receiver, run.settings.prefer_ipv6)));
  run.reconnecting = true;
}

// An attempt met something else where it looked for the receiver: the
// receiver is still the one lost, at its last address. In a rebuild, the
// person reads where another device answers, once an attempt: there, a GET
// /info that names another device than the one the Play paired with is
// another device, whatever multicast DNS heard.
void note_not_the_receiver(WorkerRun& run, const CycleRecords& cycle, const ReceiverRecord& lost, bool& said) {
  const bool other_device = cycle.last_failure.connect == ConnectFailure::OtherDevice ||
                            cycle.last_failure.connect == ConnectFailure::IdsDisagree;
  if (other_device && run.reconnecting && !said && !g_state.stop.load()) {
    log_plain_line(plain_another_device_line(worker_endpoint_text(run.receiver, run.settings.prefer_ipv6)));
    said = true;
  }
  // A typed address stays what it is; a scan hit that never said who it is
  // was tried in vain: the lines name the receiver where it was.
  if (other_device || (!address_was_typed(run) && !names_session_receiver(run.receiver, lost, run.receiver_identity))) {
    run.receiver = lost;
  }
}

// Connects to run.receiver and, while what answers is not the receiver, to
// the look-up's other hits in turn, all in this one attempt: a look-up tries
// the receiver's last address first, then the others.
bool connect_in_turn(WorkerRun& run, CycleRecords& cycle, uint32_t j, uint32_t attempts, const ReceiverRecord& lost) {
  const std::vector<ReceiverRecord> others = std::move(run.other_hits);
  run.other_hits.clear();
  bool said = false;
  for (size_t next = 0;; ++next) {
    if (connect_attempt(run, cycle, j, attempts)) return true;
    const bool not_there = receiver_went_away(cycle.last_failure);
    note_not_the_receiver(run, cycle, lost, said);
    if (next >= others.size() || !not_there || g_state.stop.load()) return false;
    // The hit's lines, as the attempt's, before the next hit's.
    log_attempt_lines(cycle.connect_retry.after_stream, cycle.text);
    cycle.text.clear();
    run.receiver = others[next];
    run.receiver_heard = false;
  }
}

// Every attempt after a cycle's first finds the receiver again; a stop ends
// the retries before the next attempt, and cuts the attempt's own waits and
// the pause before it. An attempt that finds the receiver nowhere keeps what
// it did at the last attempt that reached it.
bool connect_with_retries(WorkerRun& run, CycleRecords& cycle) {
  ConnectRetry& retry = cycle.connect_retry;
  const uint32_t attempts = retry.after_stream ? 0 : cycle.retry.connect_attempts;
  if (retry.after_stream) {
    announce_rebuild(run);
    // Nothing heard yet names the receiver where it was, and no look-up of
    // this rebuild has had hits.
    run.receiver_heard = false;
    run.other_hits.clear();
  }
  while (!g_state.stop.load()) {
    const uint32_t j = retry.failed_attempts + 1;
    begin_attempt(retry, steady_clock_ns());
    const ReceiverRecord lost = run.receiver;
    // A receiver that paired and then refused or failed the stream's set-up
    // is where it is: the next attempt goes there again.
    const bool reached_last = !receiver_went_away(cycle.last_failure);
    if (j >= 2 && !find_session_receiver_again(run, connect_retry_lines(j), retry, reached_last)) {
      if (g_state.stop.load()) break;
      cycle.last_failure.not_found_again = true;
    } else if (g_state.stop.load()) {
      break;
    } else if (connect_in_turn(run, cycle, j, attempts, lost)) {
      return true;
    }
    if (!pause_before_next_attempt(cycle)) break;
  }
  return false;
}

// The plain line of a cycle that did not reach its receiver, unless a stop ended it.
void log_unreached_end(const WorkerRun& run, const CycleRecords& cycle) {
  if (g_state.stop.load()) return;
  const std::string endpoint = worker_endpoint_text(run.receiver, run.settings.prefer_ipv6);
  const AttemptFailure& last = cycle.last_failure;
  log_plain_line(cycle.connect_retry.after_stream
                     ? plain_rebuild_end_line(last, endpoint, outage_tried_seconds(cycle.connect_retry))
                     : plain_connect_end_line(last, endpoint));
}

// Connect and pair with retries, then the RTSP machine's connect and pair steps.
bool connect_paired(WorkerRun& run, CycleRecords& cycle) {
  if (!connect_with_retries(run, cycle)) {
    if (cycle.failed_connect != 0) note_failed_connect(run, cycle, false);
    // The last attempt's lines: a rebuild's stay out of the console's view as
    // all its attempts' do, and so do those of an attempt a stop cut.
    log_attempt_lines(cycle.connect_retry.after_stream || g_state.stop.load(), cycle.text);
    // After a stop nothing failed: the stop ended the attempts. The line
    // speaks of retries, so an end after one attempt (a refused PIN) has
    // none; it is for the log, where the person reads the plain line below.
    if (!g_state.stop.load() && cycle.connect_retry.failed_attempts > 1) {
      log_diagnostic_line("Playback aborted before SETUP: pure Kpp HKP bootstrap did not complete after cold-start "
                          "fresh-session retries. No synthetic SETUP/RECORD fallback is allowed.");
    }
    log_unreached_end(run, cycle);
    return false;
  }
  std::string machine;
  if (!set_connected(run.rtsp, machine) || !set_paired(run.rtsp, machine)) {
    request_stop(StopSource::SetupRecordAbort, "tarn_rtsp_state_machine_connect_pair_reject");
    log_if_any(machine);
    // The connection is paired: close it locally rather than leave it for the next Play.
    end_control_session(false);
    return false;
  }
  log_if_any(machine);
  prime(run.graph, "rtsp_connected_paired_setup_allowed");
  log_line(format_rtsp_session_summary(run.rtsp, "zeVAdez C14_TARN_RTSP_STATE_AFTER_PAIR"));
  log_line(format_graph_authority_summary(run.graph, "duVUrav WIP016_GRAPH_AUTHORITY_AFTER_PAIR"));
  return true;
}

void build_contract(WorkerRun& run, CycleRecords& cycle) {
  const CapturedPlaySettings& s = run.settings;
  const int32_t p = profile_index(run);
  const bool buffered = s.stream_type == 103;
  StreamContract c = init_stream_contract();
  c.force_own_alac352 = cycle.own_encoder;
  c.prefer_ipv6 = s.prefer_ipv6;
  c.probe_prefer_ipv6 = s.prefer_ipv6;
  c.alac_lane_mode = cycle.lane;
  c.alac_backend = alac_lane_mode_policy_name(cycle.lane);
  c.setup_stream_type = s.stream_type;
  c.rtp_payload_type = static_cast<uint8_t>(s.effective_payload_type);
  c.receiver_volume_db = 0.0f;
  c.send_volume_after_record = false;
  c.airplay_buffered_audio = buffered;
  c.type103_contract_probe = buffered && s.hidden_type103_probe;
  c.fresh_session_per_candidate = buffered && s.hidden_type103_probe;
  c.pairing_pin = kDefaultTransientPin;
  c.latency_min_frames = latency_profile_setup_latency_min(p);
  c.latency_max_frames = latency_profile_setup_latency_max(p);
  if (buffered) {
    c = make_type103_stream_plan(std::move(c), cycle.plan);
    log_line(format_type103_buffered_plan(cycle.plan));
    if (s.lane_mode != 0 || s.own_encoder) {
      log_line("qoT103 ALAC_MODE_OVERRIDE_FOR_CONTRACT: user_gui_mode=" + std::to_string(s.lane_mode) +
               " user_force_own=" + bool_text(s.own_encoder) +
               " effective_mode=0 effective_force_own=false reason=type103_native_apple_open_alac_only_fail_closed");
    }
  }
  cycle.contract = std::move(c);
  const uint64_t push = buffered ? cycle.plan.source_burst_frames : latency_profile_push_frames(p);
  const uint64_t prebuffer = buffered ? cycle.plan.accelerated_preroll_frames : latency_profile_file_prebuffer_frames(p);
  log_line(std::string("zeVAdez LATENCY_GOVERNOR_SETUP2: profile=") + latency_profile_name(p) +
           " airplay_stream_type=" + std::to_string(s.stream_type) + " airplay_mode=" +
           airplay_stream_type_name(s.stream_type) + " latency_min_frames=" +
           std::to_string(cycle.contract.latency_min_frames) + " latency_min_serialized_frames=" +
           std::to_string(effective_latency_min(cycle.contract)) + " latency_min_contract=matches_bplist" +
           " latency_max_frames=" + std::to_string(effective_latency_max(cycle.contract)) +
           " source_push_frames=" + std::to_string(push) + " file_prebuffer_frames=" + std::to_string(prebuffer) +
           " wasapi_prebuffer_frames=" + std::to_string(latency_profile_wasapi_prebuffer_frames(p)) +
           " wasapi_capture_buffer_ms=" + std::to_string(latency_profile_wasapi_capture_buffer_ms(p)) +
           " rtp_packet_clock_frames=352 receiver_latency_guard=serialized_latencyMin_22050_product_floor"
           " alac_backend_mode=" + alac_lane_mode_policy_name(cycle.lane) +
           " allow_compressed_send=" + bool_text(is_compressed_send_lane_mode(cycle.lane)) +
           " force_own_alac352=" + bool_text(cycle.own_encoder) +
           " gui_authority=true env_override_applied=false rtp_payload_type=" +
           std::to_string(cycle.contract.rtp_payload_type) +
           " rtp_payload_label=" + (cycle.contract.rtp_payload_type == 106 ? "PT106" : "PT96"));
}

bool lane_guard(WorkerRun& run, CycleRecords& cycle) {
  const uint32_t requested = cycle.contract.frames_per_packet == 0 ? 352 : cycle.contract.frames_per_packet;
  const char* lane_name = alac_lane_mode_policy_name(cycle.lane);
  log_hot_path_line("zeVAdez ALAC_LANE_ENCODER_PROBE_BEGIN: mode_index=" + std::to_string(cycle.lane) + " mode=" +
                    lane_name + " force_own_alac352=" + bool_text(cycle.own_encoder) +
                    " gui_authority=true env_override_applied=false type103_effective_override=" +
                    bool_text(run.settings.stream_type == 103));
  cycle.probe = probe_alac_lane_cookie(44100, 2, requested, cycle.own_encoder, cycle.lane);
  log_hot_path_line("zeVAdez ALAC_LANE_ENCODER_PROBE_END: mode_index=" + std::to_string(cycle.lane) + " mode=" +
                    lane_name + " backend=" + cycle.probe.report +
                    " frames_per_packet=" + std::to_string(cycle.probe.frames_per_packet) +
                    " asc_len=" + std::to_string(cycle.probe.magic_cookie.size()) + " gui_authority=true");
  cycle.contract.frames_per_packet = cycle.probe.frames_per_packet;
  cycle.contract.magic_cookie = cycle.probe.magic_cookie;
  AlacLaneProbeView view;
  view.ok = cycle.probe.cookie_present;
  view.requested_frames = requested;
  view.probed_frames = cycle.probe.frames_per_packet;
  view.contract_frames = cycle.contract.frames_per_packet;
  view.cookie_present = !cycle.probe.magic_cookie.empty();
  view.backend_text = cycle.probe.report;
  view.force_own_encoder = cycle.own_encoder;
  const StrictPathVerdict verdict = judge_strict_alac_path(view);
  log_hot_path_line("zeVAdez ALAC_LANE_SETUP2_CONTRACT: requested_spf=" + std::to_string(requested) +
                    " selected_spf=" + std::to_string(cycle.contract.frames_per_packet) +
                    " encoder_probe=" + bool_text(cycle.probe.cookie_present) +
                    " asc_len=" + std::to_string(cycle.contract.magic_cookie.size()) +
                    " asc_hash=" + fnv1a64_hex_bytes(cycle.contract.magic_cookie) +
                    " setup2_uses_selected_spf=true rtp_timestamp_step_matches_spf=true"
                    " setup2_asc_matches_encoder_magic_cookie=" + bool_text(view.cookie_present) +
                    " strict_alac352=" + bool_text(verdict.pass) + " mode_index=" + std::to_string(cycle.lane) +
                    " alac_backend_mode=" + lane_name + " selected_own_alac352=" + bool_text(verdict.own_selected) +
                    " selected_native_apple_alac=" + bool_text(verdict.native_selected) +
                    " force_own_alac352=" + bool_text(cycle.own_encoder) +
                    " gui_authority=true env_override_applied=false build_package=" + build_id_text() +
                    " fix_id=" + fix_id_text() + " strict_path_guard=" + bool_text(verdict.pass));
  log_hot_path_line(std::string("zeVAdez STRICT_PATH_GUARD: package=") +
                    (cycle.own_encoder ? "zeVAdez_own_alac352_forced" : "zeVAdez_native_alac_352") +
                    " required_spf=352 selected_spf=" + std::to_string(cycle.contract.frames_per_packet) +
                    " asc_present=" + bool_text(view.cookie_present) + " backend=" + cycle.probe.report +
                    " ffmpeg_4096_escape=" + bool_text(verdict.ffmpeg_4096_escape) + " alac_backend_mode=" + lane_name +
                    " force_own_alac352=" + bool_text(cycle.own_encoder) + " pass=" + bool_text(verdict.pass));
  if (cycle.own_encoder && verdict.own_selected) {
    log_hot_path_line(std::string("zeVAdez OWN_ALAC352_LANE_WARNING: using qoOWN ALAC352 because GUI lane requires "
                                  "it; env_override_applied=false mode=") + lane_name);
  }
  if (verdict.pass) return true;
  request_stop(StopSource::StrictPathAbort, "strict_alac352_guard_before_setup2");
  log_line("zeVAdez STRICT_PATH_GUARD_ABORT: this executable is " + std::string(build_id_text()) +
           " and must not continue into SETUP2 unless the GUI-selected ALAC backend produces spf=352 and a non-empty "
           "magic cookie. Mode0 native Apple ONLY fails closed; FFmpeg/libavcodec fallback is rejected. mode=" +
           lane_name + " force_own_alac352=" + bool_text(cycle.own_encoder));
  end_control_session(true);
  return false;
}

}  // namespace

void pause_unless_stopped(uint64_t milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!g_state.stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)));
  }
}

void end_control_session(bool send_teardown) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(g_state.control_session_mutex);
    // Marking TEARDOWN as already sent keeps the receiver untouched while the
    // local sockets and service threads still close.
    if (!send_teardown) g_state.control_session.teardown_sent.store(true);
    teardown_and_disconnect(g_state.control_session, text);
  }
  // After a stop the window shows nothing more; the log keeps the closing.
  log_attempt_lines(g_state.stop.load(), text);
}

bool prepare_and_connect(WorkerRun& run, CycleRecords& cycle) {
  const CapturedPlaySettings& s = run.settings;
  cycle_head(run, cycle);
  const bool buffered = s.stream_type == 103;
  if (buffered) {
    cycle.plan = type103_buffered_plan_for_profile(s.profile);
    if (s.source != SourceKind::AudioFile) {
      log_line("qoT103 PLAYBACK_ABORT: type103_buffered_audio is a music/file playback path only; WASAPI "
               "live-monitoring remains type96 realtime. Select Audio File or switch AirPlay mode back to Realtime "
               "Audio.");
      return false;
    }
    log_line(format_type103_hidden_lab_alignment());
  }
  cycle.lane = buffered ? 0 : s.lane_mode;
  cycle.own_encoder = buffered ? false : s.own_encoder;
  seed_rtp_epoch_source(s.source);
  log_line(std::string("duVUrav WIP016_MASTER_CLOCK_GRAPH_LOCKED: source=") + source_kind_name(s.source) +
           " one_master_clock=true rtp_epoch_seeded=true source_threads_are_slaves=true");
  set_rtx_cache_capacity(rtx_cache_packets_for_profile(profile_index(run)));
  log_line(std::string("zeVAdez RTX_CACHE_POLICY: profile=") + latency_profile_name(profile_index(run)) +
           " cache_packets=" + std::to_string(get_rtx_cache_capacity()) +
           " rfc4588_style_retransmission=true cache_final_encrypted_wire_packets=true "
           "immediate_pt85_fulfillment=true");
  cycle.retry = read_cold_start_settings();
  // Only a session that streamed ends for a rebuild, so every cycle after the
  // first follows one.
  cycle.connect_retry = begin_connect_retry(cycle.retry, cycle.cycle > 0, steady_clock_ns());
  if (!connect_paired(run, cycle)) return false;
  build_contract(run, cycle);
  return lane_guard(run, cycle);
}

bool reconnect_after_refused_set_up(WorkerRun& run, CycleRecords& cycle) {
  if (!pause_before_next_attempt(cycle)) {
    log_unreached_end(run, cycle);
    return false;
  }
  return connect_paired(run, cycle);
}
