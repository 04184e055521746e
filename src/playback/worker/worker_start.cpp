/*
 * Prepares a playback run up to the point where it can connect: it resets the state machines,
 * copies the shared settings, settles latency policy and IP family, checks the source, finds the
 * receiver and may decode a file early. The steps pass their results on through WorkerRun, so
 * order matters: policy and IP family need the captured settings, and the receiver search needs
 * the effective IPv6 choice. The settings and receiver list in g_state are read and written under
 * settings_mutex, which is not held during network look-ups. A step that returns false means the
 * run must end without connecting.
 */
#include "playback/worker/worker_start.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "alac/lane_mode.h"
#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "net/discovery.h"
#include "net/endpoint.h"
#include "net/ipv6_preflight.h"
#include "net/receiver_choice.h"
#include "net/receiver_merge.h"
#include "net/safe_text.h"
#include "pipeline/latency_profile.h"
#include "playback/app_state.h"
#include "playback/worker/payload_type_choice.h"
#include "playback/worker/plain_failure_line.h"
#include "playback/worker/recovery_cycle_policy.h"
#include "playback/worker/session_receiver.h"
#include "playback/worker/source_start_check.h"
#include "playback/stop_request.h"
#include "net/typed_receiver_address.h"
#include "playback/worker/worker_lines.h"
#include "sources/block_pump_choice.h"
#include "sources/file_predecode.h"

namespace {

// The shared list is replaced as a whole under the lock. It receives a copy, so the worker's own
// list stays usable.
void publish_receiver_list(const std::vector<ReceiverRecord>& list) {
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  g_state.discovered_receivers = list;
}

// Fresh multicast DNS look-up before a session with no typed address.
void refresh_receiver_by_collection(WorkerRun& run) {
  // fetch_add gives the value before the addition, hence the second 1: a counter at 4 becomes 5,
  // and this refresh is epoch 5.
  const uint64_t epoch = g_state.control_session.receiver_network_epoch_counter.fetch_add(1) + 1;
  std::string text;
  transition_receiver_network(run.receiver_network, ReceiverNetworkState::Idle, ReceiverNetworkState::Refreshing,
                              "fresh_bonjour_before_play", text);
  log_if_any(text);
  // A cached record without addresses counts as no cached receiver: it is neither matched by
  // identity nor compared by endpoint below.
  const bool have_cached = !run.cached_receiver.addrs.empty();
  const std::string cached_endpoint =
      have_cached ? worker_endpoint_text(run.cached_receiver, run.settings.prefer_ipv6) : std::string("none");
  log_line("duVUrav RC3A_RECEIVER_NETWORK_EPOCH_REFRESH_BEGIN: receiver_network_epoch=" + std::to_string(epoch) +
           " reason=new_playback_session fresh_bonjour_required=true cached_endpoint=" + cached_endpoint +
           " cached_device_id=" + run.cached_receiver.device_id +
           " cached_raop_device_id=" + run.cached_receiver.raop_device_id);
  // This occupies the worker for the length of the collection: a setting of 2 gives 3 seconds and
  // a setting of 10 gives 10. The stop flag is handed in so that a Stop need not wait for the end.
  const auto raw =
      collect_bonjour_records(static_cast<uint32_t>(effective_scan_seconds(run.args.scan_seconds)), g_state.stop);
  std::vector<ReceiverRecord> fresh = merge_receiver_records(raw);
  std::optional<ReceiverRecord> found;
  // The device picked from the earlier list is looked for by identity first, so another device
  // that also fits the keyword cannot take its place. The keyword decides only when that device is
  // not among the fresh records or none was cached.
  if (have_cached) {
    for (const ReceiverRecord& r : fresh) {
      if (is_same_receiver(run.cached_receiver, r)) {
        found = r;
        break;
      }
    }
  }
  if (!found) found = select_receiver(fresh, run.args.receiver_keyword, "", run.settings.prefer_ipv6);
  const std::string head = "duVUrav RC3A_RECEIVER_NETWORK_EPOCH_REFRESH_RESULT: receiver_network_epoch=" +
                           std::to_string(epoch);
  if (!found) {
    log_line(head + " success=false action=fail_closed_before_hkp "
                    "reason=fresh_bonjour_did_not_resolve_selected_receiver cached_endpoint=" + cached_endpoint);
    std::string failed;
    fail_receiver_network(run.receiver_network, "fresh_bonjour_did_not_resolve_receiver", failed);
    log_if_any(failed);
    // The caller had already put the cached record here. Emptying it makes the caller's test for
    // addresses fail, so the run ends rather than connecting to an old address. The shared list is
    // not replaced on this path.
    run.receiver = ReceiverRecord{};
    run.receivers = std::move(fresh);
    return;
  }
  const std::optional<NetworkEndpoint> old_ep =
      have_cached ? resolve_raop_endpoint(run.cached_receiver, run.settings.prefer_ipv6) : std::nullopt;
  const std::optional<NetworkEndpoint> new_ep = resolve_raop_endpoint(*found, run.settings.prefer_ipv6);
  // Without a cached endpoint the comparison is false, so the log then says endpoint_changed=true
  // and old_endpoint=none.
  const bool same_endpoint = old_ep && new_ep && old_ep->family == new_ep->family &&
                             old_ep->address == new_ep->address && old_ep->port == new_ep->port;
  run.receiver = *found;
  // The optional holds its own copy of the record, so moving the list away does not touch it. From
  // here on the list has to be read from run.receivers.
  run.receivers = std::move(fresh);
  publish_receiver_list(run.receivers);
  log_line(head + " success=true identity_match=" + bool_text(have_cached && is_same_receiver(run.cached_receiver, *found)) +
           " endpoint_changed=" + bool_text(!same_endpoint) + " old_endpoint=" + cached_endpoint +
           " new_endpoint=" + (new_ep ? format_endpoint(*new_ep) : std::string("none")) +
           " fresh_records=" + std::to_string(raw.size()) + " fresh_devices=" + std::to_string(run.receivers.size()) +
           " stale_cached_addresses_discarded=true");
  std::string text2;
  transition_receiver_network(run.receiver_network, ReceiverNetworkState::Refreshing, ReceiverNetworkState::Fresh,
                              "fresh_receiver_resolved", text2);
  log_if_any(text2);
}

// Splits the address field's text; a host name is resolved and then used as if
// its address had been typed (and looked up again before every retry). False, with a line a person reads, when the
// field holds text that names no receiver: nothing is scanned or played then.
bool understand_typed_address(WorkerRun& run) {
  // There are three outcomes. An empty field gives true with run.typed unset, which sends the
  // caller to the receiver list. A usable address or a resolved name gives true with run.typed
  // set. Anything else gives false, after a line that says why.
  run.typed = parse_typed_receiver_address(run.args.typed_address);
  if (!run.typed) {
    if (!receiver_text_was_typed(run.args.typed_address)) return true;
    // Typed text is escaped before it is logged, so control characters in it cannot break up the
    // line.
    log_line("Receiver address not understood: \"" + escape_control_bytes(trim_whitespace(run.args.typed_address)) +
             "\". Type an IPv4 address (192.168.1.20 or 192.168.1.20:7000), an IPv6 address ([fe80::1%eth0]:7000) "
             "or a host name. Nothing was scanned or played.");
    return false;
  }
  if (!run.typed->host_name) return true;
  // The name is stored on its own before the look-up, because run.typed serves as an address
  // afterwards.
  run.typed_host_name = run.typed->address;
  const std::string name = escape_control_bytes(run.typed_host_name);
  // A look-up cut by a stop and a name that does not resolve both end the run, but each has its
  // own line, so that a Stop does not read as a wrong name.
  switch (look_up_typed_name(run)) {
    case NameLookup::Resolved: return true;
    case NameLookup::Stopped:
      // A stop abandons a lookup the resolver may hold for its whole time-out.
      log_line("Receiver host name \"" + name + "\" was still being looked up when playback was stopped. Nothing "
               "was played.");
      return false;
    case NameLookup::NotResolved: break;
  }
  log_line("Receiver host name \"" + name + "\" could not be resolved to an address. Nothing was played.");
  return false;
}

// This walk only records which records the receiver has; the return values are not used and no
// receiver is rejected here. With AirPlay and RAOP but no companion record, the machine gets to
// RaopFound, is marked stale, and playback goes on. With AirPlay alone it stays at AirPlayFound
// without a mark.
void walk_selection_machine(WorkerRun& run) {
  std::string text;
  BonjourSelectionMachine& m = run.bonjour;
  const ReceiverRecord& r = run.receiver;
  transition_bonjour_selection(m, BonjourSelectionState::DiscoveryIdle, BonjourSelectionState::Browsing,
                               "receiver_selection_begin", text);
  if (r.airplay_instance.empty()) {
    mark_bonjour_endpoint_stale(m, "airplay_record_missing_or_manual", text);
  } else {
    transition_bonjour_selection(m, BonjourSelectionState::Browsing, BonjourSelectionState::AirPlayFound,
                                 "airplay_record_present", text);
    // A RAOP port without an instance name is enough to count as a RAOP record.
    if (!r.raop_instance.empty() || r.raop_port != 0) {
      transition_bonjour_selection(m, BonjourSelectionState::AirPlayFound, BonjourSelectionState::RaopFound,
                                   "raop_record_present", text);
      if (!r.companion_instance.empty()) {
        transition_bonjour_selection(m, BonjourSelectionState::RaopFound, BonjourSelectionState::CompanionFound,
                                     "companion_record_present", text);
        transition_bonjour_selection(m, BonjourSelectionState::CompanionFound,
                                     BonjourSelectionState::MergedPhysicalDevice, "merged_airplay_raop_companion",
                                     text);
      } else {
        mark_bonjour_endpoint_stale(m, "companion_record_missing_but_raop_usable", text);
      }
    }
  }
  log_if_any(text);
}

void log_endpoint_decision(const WorkerRun& run) {
  const CapturedPlaySettings& s = run.settings;
  const std::optional<NetworkEndpoint> selected = resolve_raop_endpoint(run.receiver, s.prefer_ipv6);
  // The look-up is repeated with IPv6 preferred, whatever the setting, so the log can show an IPv6
  // candidate that was not used. The family is checked before printing, so an IPv4 result appears
  // as none.
  const std::optional<NetworkEndpoint> v6 = resolve_raop_endpoint(run.receiver, true);
  const char* fallback = "none";
  // The first reason that applies is the one logged, from the person's choice through the host to
  // the receiver. Without a wish for IPv6 there is nothing to fall back from.
  if (!s.user_prefer_ipv6) {
    fallback = "none";
  } else if (!s.host_ipv6_ready) {
    fallback = "host_ipv6_preflight_not_ready";
  } else if (!selected) {
    fallback = "no_usable_raop_endpoint";
  } else if (selected->family != kFamilyIpv6) {
    fallback = "receiver_ipv6_endpoint_not_available_or_not_selected";
  }
  log_line(std::string("zeVAdez IP_FAMILY_ENDPOINT_DECISION: user_prefer_ipv6=") + bool_text(s.user_prefer_ipv6) +
           " effective_prefer_ipv6=" + bool_text(s.prefer_ipv6) + " host_ipv6_ready=" + bool_text(s.host_ipv6_ready) +
           " selected_family=" + (selected ? ip_family_name(selected->family) : "none") +
           " selected_endpoint=" + (selected ? format_endpoint(*selected) : std::string("none")) +
           " ipv6_candidate=" + (v6 && v6->family == kFamilyIpv6 ? format_endpoint(*v6) : std::string("none")) +
           " fallback_reason=" + fallback);
}

}  // namespace

// All machines are reset before the first snapshot is logged, so the INIT lines show the new
// session and nothing left from an earlier one. run.args must be filled in before this call, since
// the session id comes from there.
void reset_worker_machines(WorkerRun& run) {
  const uint64_t id = run.args.session_id;
  const std::string why = "playback_worker_start";
  reset_rtsp_session_state(run.rtsp, id, why);
  reset_graph_authority(run.graph, id, why);
  reset_cold_start(run.cold_start, id, why);
  reset_bonjour_selection(run.bonjour, why);
  reset_receiver_network(run.receiver_network, id, why);
  reset_control_health(run.control_health, id, why);
  reset_wasapi_source(run.wasapi_source, why);
  reset_file_source(run.file_source, why);
  reset_source_policy(run.source_policy, id, why);
  reset_policy_lifecycle(run.policy_lifecycle, id, why);
  reset_buffer_governor(run.buffer_governor, id, why);
  log_line(format_state_machine_hardening_banner());
  log_line(
      "duVUrav WIP016H11K_CONTROL_POLICY_AND_LATENCY_FSMS_WIRED: cold_start=true bonjour=true control_health=true "
      "setup1_event_setup2_runtime=true setup2_record_runtime=true rtsp_transaction_runtime=true "
      "event_channel_runtime=true wasapi_source=true file_source=true source_policy_selection=true "
      "policy_lifecycle=true runtime_buffer_governor_decision_owner=true streamhandle_ddr_actuator=true "
      "receiver_pll_advisory_sensor=true graph_authority_trim_gate=true hard_gates=true "
      "source_policy_promotes_audio_file_to_music_2000_unless_gui_lab_override=true "
      "beta1a5_experiment30_audio_file_checkbox=false_rc1_hidden");
  log_line(format_rtsp_session_summary(run.rtsp, "zeVAdez C14_TARN_RTSP_STATE_INIT"));
  log_line(format_graph_authority_summary(run.graph, "duVUrav WIP016_GRAPH_AUTHORITY_INIT"));
  log_line(format_cold_start_snapshot(run.cold_start, "duVUrav WIP016H10_COLD_START_FSM_INIT"));
  log_line(format_control_health_snapshot(run.control_health, "duVUrav WIP016H10_CONTROL_HEALTH_INIT"));
  log_line(format_source_policy_snapshot(run.source_policy, "duVUrav WIP016H10_SOURCE_POLICY_FSM_INIT"));
  log_line(format_policy_lifecycle_snapshot(run.policy_lifecycle, "duVUrav WIP016H10_POLICY_LIFECYCLE_INIT"));
  log_line(format_buffer_governor_snapshot(run.buffer_governor, "duVUrav WIP016H10_BUFFER_GOVERNOR_INIT"));
  log_section_header("Playback");
  log_line("zeVAdez PLAYBACK_WORKER_ENTER: background thread alive; logging_policy=compile_time "
           "standard_runtime_log=vuZUVav.log crash_log=darevo_crash.log session_id=" + std::to_string(id));
}

// The settings are copied in one go under the lock, so the run works with a set that belongs
// together. A change made in the window later does not alter this copy.
void capture_play_settings(WorkerRun& run) {
  CapturedPlaySettings& s = run.settings;
  std::lock_guard<std::mutex> lock(g_state.settings_mutex);
  s.source = g_state.source_kind;
  s.profile = g_state.latency_profile;
  s.audio_file_path = g_state.audio_file_path;
  s.loop_audio_file = g_state.loop_audio_file.load();
  s.experiment30_lab = g_state.experiment30_engine.load();
  s.stream_type = static_cast<uint32_t>(g_state.stream_type.load());
  s.hidden_type103_probe = g_state.hidden_type103_probe.load();
  s.pt106_lab = g_state.pt106_lab_mode.load();
  s.requested_payload_mode = g_state.rtp_payload_type_mode.load();
  // The lane is clamped before it is stored, and own_encoder below is derived from the clamped
  // value, so the two cannot disagree.
  s.lane_mode = clamp_alac_lane_index(static_cast<int64_t>(g_state.alac_lane_mode.load()));
  s.tone_channel_mode = g_state.tone_channel_mode;
  // This reads the payload mode and the lab setting stored just above, so it has to stay after
  // them.
  s.effective_payload_type = resolve_rtp_payload_type(s.requested_payload_mode, s.pt106_lab);
  s.own_encoder = is_own_alac352_lane_mode(s.lane_mode);
  // This is the person's wish only. The effective prefer_ipv6 is set later by decide_ip_family,
  // once the host has been probed.
  s.user_prefer_ipv6 = run.args.prefer_ipv6;
}

// Needs the captured settings. It may replace the chosen latency profile with the one the policy
// decides on, and everything that sizes buffers from the profile should therefore read it after
// this step.
void apply_source_policy(WorkerRun& run) {
  CapturedPlaySettings& s = run.settings;
  // The file size is looked up only for the file source; for the others the policy gets 0.
  const uint64_t file_size = s.source == SourceKind::AudioFile ? audio_file_size_bytes(s.audio_file_path) : 0;
  // The lab setting counts only together with the Experiment30ms profile. Ticked with another
  // profile, it overrides nothing.
  const bool lab_override = s.experiment30_lab && s.profile == LatencyProfileId::Experiment30ms;
  std::string text;
  // Source and profile are normalised before the cast: a stored 7 reaches the policy as 3, while
  // 0, 1 and 2 pass unchanged.
  const SourcePolicyDecision decision = decide_source_policy(
      run.source_policy, static_cast<SourceKind>(normalize_policy_enum(static_cast<int32_t>(s.source))),
      static_cast<LatencyProfileId>(normalize_policy_enum(static_cast<int32_t>(s.profile))), file_size, lab_override,
      text);
  // The lifecycle captures the requested and effective profile first, is then committed, and is
  // locked as running last, so the lock covers the values this session plays with.
  capture_policy_lifecycle(run.policy_lifecycle, decision.requested, decision.effective, text);
  commit_source_policy(run.source_policy, text);
  commit_policy_lifecycle(run.policy_lifecycle, text);
  lock_policy_lifecycle_running(run.policy_lifecycle, text);
  if (decision.allow_graph_prime) {
    // Only 0 and 1 are kept from the decision. An effective value of 3 becomes 2, so the session
    // does not run with an unknown profile.
    s.profile = static_cast<LatencyProfileId>(latency_profile_from_decision(static_cast<int32_t>(decision.effective)));
    // The index is taken after the profile was changed, so the push and prebuffer sizes belong to
    // the profile that will be played.
    const int32_t p = profile_index(run);
    set_live_push_and_prebuffer_frames(g_state.playback_control, latency_profile_push_frames(p),
                                       latency_profile_file_prebuffer_frames(p));
    // The effective profile is written back to the shared settings. The next Play captures this
    // value unless something has changed it by then.
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    g_state.latency_profile = s.profile;
  }
  // The index is taken again for the log lines, because the profile may have changed in the block
  // above and that block's index ends with it.
  const int32_t p = profile_index(run);
  // Looping applies to files only. With the box ticked and another source, loop_audio_file is
  // logged as false while checkbox_snapshot stays true.
  const bool loop = s.loop_audio_file && s.source == SourceKind::AudioFile;
  text += "duVUrav WIP016H10_SESSION_POLICY_COMMITTED: session_id=" + std::to_string(run.args.session_id) +
          " source=" + source_kind_name(s.source) + " loop_audio_file=" + bool_text(loop) +
          " loop_scope=AudioFile_only experiment30_audio_file_lab_checkbox=" + bool_text(s.experiment30_lab) +
          " effective_profile=\"" + latency_profile_name(p) + "\" push_frames=" +
          std::to_string(latency_profile_push_frames(p)) +
          " file_prebuffer_frames=" + std::to_string(latency_profile_file_prebuffer_frames(p)) +
          " wasapi_prebuffer_frames=" + std::to_string(latency_profile_wasapi_prebuffer_frames(p)) +
          " no_midstream_mutation=true\n";
  log_line(text);
  log_line("duVUrav_RC1 SESSION_START: session_id=" + std::to_string(run.args.session_id) + " source=\"" +
           source_kind_name(s.source) + "\" profile=\"" + latency_profile_name(p) +
           "\" experiment_engine_compiled=false strict_m11=true h11o_wasapi_source_age_preserved=true "
           "h11f_tone_validation_preserved=true");
  log_line(std::string("duVUrav WIP016H11I_LOOP_AUDIO_FILE_SESSION_CAPTURED: source=") + source_kind_name(s.source) +
           " loop_audio_file=" + bool_text(loop) + " checkbox_snapshot=" + bool_text(s.loop_audio_file) +
           " captured_once_at_play=true applies_to_audio_file_only=true tone_unaffected=true wasapi_unaffected=true");
  log_line(std::string("duVUrav_RC1 EXPERIMENT30_AUDIO_FILE_LAB_SESSION_CAPTURED: source=") +
           source_kind_name(s.source) + " checkbox_snapshot=" + bool_text(s.experiment30_lab) + " requested_profile=\"" +
           latency_profile_name(p) +
           "\" captured_once_at_play=true audio_file_only=true no_midstream_mutation=true "
           "rtp_timestamp_step_preserved=352");
}

// Must run before the receiver is resolved, since endpoint selection reads the effective
// prefer_ipv6. That is true only if the person wants IPv6 and the host is ready for it; a wish
// without readiness falls back to IPv4 rather than ending the run.
void decide_ip_family(WorkerRun& run) {
  CapturedPlaySettings& s = run.settings;
  // The host is probed even when IPv6 is not wanted, because its readiness is logged either way.
  const Ipv6Readiness readiness = probe_host_ipv6_readiness();
  log_line(format_host_ipv6_preflight(readiness, s.user_prefer_ipv6));
  log_line(format_host_ipv6_prompt(readiness, s.user_prefer_ipv6));
  s.host_ipv6_ready = is_host_ipv6_ready(readiness);
  if (s.user_prefer_ipv6 && !s.host_ipv6_ready) {
    s.prefer_ipv6 = false;
    log_line("zeVAdez IP_FAMILY_PREFLIGHT_DECISION: user_prefer_ipv6=true effective_prefer_ipv6=false "
             "action=fallback_to_ipv4_before_hkp reason=host_ipv6_preflight_not_ready");
  } else {
    s.prefer_ipv6 = s.user_prefer_ipv6;
    log_line(std::string("zeVAdez IP_FAMILY_PREFLIGHT_DECISION: user_prefer_ipv6=") + bool_text(s.user_prefer_ipv6) +
             " effective_prefer_ipv6=" + bool_text(s.prefer_ipv6) + " action=" +
             (s.prefer_ipv6 ? "allow_ipv6_endpoint_selection" : "use_ipv4_preferred_path"));
  }
  log_line(std::string("zeVAdez IP_FAMILY_PLAY_CAPTURED: prefer_ipv6_endpoint=") + bool_text(s.user_prefer_ipv6) +
           " effective_prefer_ipv6_endpoint=" + bool_text(s.prefer_ipv6) +
           " gui_checkbox=true ipv4_fallback_allowed=true host_ipv6_ready=" + bool_text(s.host_ipv6_ready));
  // From here on the method decides nothing; it logs the lane, stream type and payload type as
  // they were captured.
  log_line(std::string("zeVAdez ALAC_LANE_PLAY_CAPTURED: mode_index=") + std::to_string(s.lane_mode) +
           " mode=" + alac_lane_mode_policy_name(s.lane_mode) + " ui_label=\"" + alac_lane_mode_ui_label(s.lane_mode) +
           "\" gui_authority=true env_override_applied=false force_own_alac352=" + bool_text(s.own_encoder) +
           " native_reference_decode_gate_request=" + bool_text(is_native_decode_gate_lane_mode(s.lane_mode)) +
           " allow_compressed_send=" + bool_text(is_compressed_send_lane_mode(s.lane_mode)) +
           " safety_policy=" + alac_lane_mode_safety_policy(s.lane_mode));
  log_line("duVUrav_T106 SETUP_STREAM_CONTRACT_CAPTURED: stream_type=" + std::to_string(s.stream_type) +
           " mode=" + airplay_stream_type_name(s.stream_type) + " ui_label=\"" +
           airplay_stream_type_ui_label(s.stream_type) + "\" product_policy=type96_default type103_hidden_lab_only=" +
           bool_text(s.stream_type == 103));
  log_line("duVUrav_T106 RTP_PAYLOAD_POLICY_PLAY_CAPTURED: rtp_payload_type=" +
           std::to_string(s.effective_payload_type) + " requested=" + rtp_payload_mode_label(s.requested_payload_mode) +
           " effective=" + rtp_payload_mode_label(s.effective_payload_type) +
           " setup_stream_type=" + std::to_string(s.stream_type) + " lab_mode=" + bool_text(s.pt106_lab) +
           " namespace_guard=rtp_payload_type_is_not_setup2_stream_type pt106_lab_candidate=" +
           bool_text(s.effective_payload_type == 106));
}

// An empty result means that the source can start. Checking now spares a scan and a connection for
// a session that would have nothing to play.
bool check_session_source(WorkerRun& run) {
  const CapturedPlaySettings& s = run.settings;
  const std::optional<std::string> problem = source_start_problem(s.source, s.audio_file_path);
  if (!problem) return true;
  // The health record gets the problem text unescaped, while the line shown to the person is
  // escaped below.
  set_session_health_faulted(run.health, *problem);
  log_line(std::string("duVUrav SOURCE_START_CHECK: source=") + source_kind_name(s.source) +
           " can_start=false action=end_session_before_scan_and_connect");
  log_plain_line(plain_failure_line(escape_control_bytes(*problem)));
  return false;
}

// The receiver comes from one of two ways: a typed address or name, or the receiver list followed
// by a fresh collection. Both meet at the test for addresses, and identity, health and endpoint
// proofs are filled in only after that test has passed.
bool resolve_session_receiver(WorkerRun& run) {
  CapturedPlaySettings& s = run.settings;
  if (!understand_typed_address(run)) {
    std::string text;
    fail_cold_start(run.cold_start, ColdStartFailure::EndpointMissing, "typed receiver address not usable", text);
    log_if_any(text);
    return false;
  }
  {
    // A copy is taken so that the selection and the look-ups below run without the lock.
    std::lock_guard<std::mutex> lock(g_state.settings_mutex);
    run.receivers = g_state.discovered_receivers;
  }
  if (address_was_typed(run)) {
    // What was typed names the receiver; the list may only add what it knows of that very endpoint.
    run.receiver = receiver_for_typed_address(run.receivers, *run.typed, s.prefer_ipv6);
    const auto same_record = [&](const ReceiverRecord& r) {
      return r.raop_instance == run.receiver.raop_instance && r.raop_port == run.receiver.raop_port;
    };
    // A typed receiver is added only if no entry has the same RAOP instance and port, so playing
    // to it again does not lengthen the list.
    if (std::none_of(run.receivers.begin(), run.receivers.end(), same_record)) {
      run.receivers.push_back(run.receiver);
      publish_receiver_list(run.receivers);
    }
  } else {
    // The earlier list only suggests which device is meant. The refresh below follows in any case
    // and replaces run.receiver with a fresh record or an empty one. If nothing matches here, the
    // refresh goes by the keyword alone.
    if (std::optional<ReceiverRecord> cached =
            select_receiver(run.receivers, run.args.receiver_keyword, "", s.prefer_ipv6)) {
      run.cached_receiver = *cached;
      run.receiver = *cached;
    }
    refresh_receiver_by_collection(run);
  }
  walk_selection_machine(run);
  // This one test catches both a refresh that found nothing and a typed receiver without an
  // address.
  if (run.receiver.addrs.empty()) {
    std::string text;
    fail_cold_start(run.cold_start, ColdStartFailure::EndpointMissing, "no receiver endpoint after scan", text);
    log_if_any(text);
    log_line("No Sonto/HomePod target after auto-scan. Enter IP, run Combined Scan, or set "
             "ZEVADEZ_SCAN_SUBNETS=192.168.1.0/24.");
    return false;
  }
  std::string steps;
  force_cold_start(run.cold_start, ColdStartState::EndpointSelected, "receiver_endpoint_selected", steps);
  log_line(format_cold_start_snapshot(run.cold_start, "duVUrav WIP016H7_COLD_START_AFTER_ENDPOINT") + " " + steps +
           "\n");
  // The device the person chose, as its multicast DNS records name it; a scan
  // hit or a typed address names none until its GET /info does.
  run.receiver_identity = record_identity(run.receiver);
  // The receiver counts as heard from the start only if its record already names a device.
  run.receiver_heard = !run.receiver_identity.empty();
  log_line("duVUrav SESSION_RECEIVER_IDENTITY: device_id=" +
           (run.receiver_identity.empty() ? std::string("none") : run.receiver_identity) +
           " source=" + (run.receiver_identity.empty() ? "none" : "multicast_dns") + " chosen_at_play=true");
  // Health is armed only now because it takes the receiver, which may still have changed up to
  // this point.
  arm_session_health(run.health, run.args.session_id, run.receiver);
  run.bonjour_proof = fill_bonjour_endpoint_proofs(run.receivers, run.receiver, s.prefer_ipv6);
  log_line("M7 " + run.bonjour_proof.m7_text);
  log_line("M8 " + run.bonjour_proof.m8_text);
  log_endpoint_decision(run);
  return true;
}

// True means go on, and that includes the cases where nothing was decoded. False comes only from
// an early decode that was cancelled or gave no audio.
bool run_optional_file_predecode(WorkerRun& run) {
  const CapturedPlaySettings& s = run.settings;
  if (s.source != SourceKind::AudioFile) return true;
  // The file's headers are read here once for the whole Play, and a Stop
  // cuts the reading short: the worker then ends without playing anyway.
  run.file_block_pump = use_media_foundation_block_pump(s.audio_file_path, &g_state.stop);
  // The choice is kept in the run because start_first_session_file_decode reads it again.
  const bool block_pump = run.file_block_pump;
  if (block_pump) {
    log_line("duVUrav WIP016E_PRE_RECORD_FULL_DECODE_DISABLED: reason=media_foundation_source_reader_block_pump "
             "large_or_compressed_file=true no_giant_pcm_vector=true base=WIP016B single_graph_preserved=true");
  }
  // The early decode is off unless the enabling variable is set, and either of the two disabling
  // ones overrides it. Type 103 and files played by the block pump do not use it at all.
  const bool wanted = !block_pump && s.stream_type != 103 &&
                      !env_flag("DUVURAV_WIN015_DISABLE_FILE_PREDECODE_BEFORE_RECORD") &&
                      !env_flag("DUVURAV_WIN014_DISABLE_FILE_PREDECODE_BEFORE_RECORD") &&
                      env_flag("DUVURAV_WIP016E_ENABLE_LEGACY_FILE_PREDECODE_BEFORE_RECORD");
  if (!wanted) {
    log_line("duVUrav WIN015_FILE_PREDECODE_BEFORE_SETUP_RECORD_DISABLED: reason=env_or_buffered_mode "
             "fallback=legacy_decode_after_SETUP_RECORD may_reproduce_no_audible_start");
    return true;
  }
  // It proves before SETUP that the file yields audio; the first session then
  // plays these samples (moved, not copied) rather than decoding the file again.
  PredecodedAudioFile decoded =
      predecode_audio_file_before_setup(s.audio_file_path, run.file_resume.frame.load(), &g_state.stop);
  if (decoded.pcm && !decoded.pcm->empty()) {
    // The samples are handed over as pending, so start_first_session_file_decode finds them and
    // does not start a second decode. The resume frame was read when the decode was called.
    hand_in_decoded_file(run.file_decode_ahead, std::move(*decoded.pcm));
    return true;
  }
  // A cancelled decode comes from a stop that is already set, so no further stop is raised and no
  // failure is logged.
  if (decoded.cancelled) return false;
  // An empty or missing result without a cancel is a real failure. It raises a stop of its own, so
  // the run ends before any SETUP.
  request_stop(StopSource::StrictPathAbort, "file_predecode_before_setup_record_failed");
  log_line("duVUrav WIN015_PLAYBACK_ABORT_BEFORE_HKP: reason=file_predecode_failed "
           "no_SETUP_RECORD_session_created=true");
  return false;
}

// Must follow run_optional_file_predecode, which sets file_block_pump and may already have handed
// in samples. With type 103 a file is decoded here even if the block pump was chosen; with another
// type and the block pump, nothing is started.
void start_first_session_file_decode(WorkerRun& run) {
  const CapturedPlaySettings& s = run.settings;
  // The buffered (type 103) pump decodes every file whole; the realtime
  // source only those the block pump does not play.
  if (s.source != SourceKind::AudioFile || file_decode_ahead_pending(run.file_decode_ahead) ||
      (s.stream_type != 103 && run.file_block_pump)) {
    return;
  }
  start_file_decode_ahead(run.file_decode_ahead, s.audio_file_path);
}
