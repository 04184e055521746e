/*
 * Decides which latency profile a session's source runs with and records how far that policy has
 * got, in two machines that share no state and have a mutex each. In the first, a decision is
 * worked out by one rule table, then committed or rejected on its allow_graph_prime flag. The
 * second is handed the requested and effective profiles at capture and reports them again at
 * commit and at running. No step checks the state it starts from, so the order reset, decide or
 * capture, commit, running is up to the caller. Log text is appended to the caller's string while
 * the machine's mutex is held.
 */
#include "fsm/source_policy.h"

#include <array>

#include "core/text.h"
#include "fsm/machine_pattern.h"

namespace {
// Entries stand in the order of the SourcePolicyState values, so PolicyRejected = 7 is the eighth.
// A new enumerator needs its name at the same position, or the names after it shift.
constexpr std::array<const char*, 10> kStateNames = {
    "Idle",         "SourceSelected",      "RequestedPolicyCaptured", "CompatibilityChecked", "EffectivePolicySelected",
    "AutoPromoted", "LabOverrideAccepted", "PolicyRejected",          "PolicyCommitted",      "GraphMayPrime"};
// Same rule for SourcePolicyReason: UnknownProfile = 6 is the seventh entry.
constexpr std::array<const char*, 7> kReasonNames = {"None",
                                                     "WasapiMonitoringAllowed",
                                                     "TestToneLabAllowed",
                                                     "AudioFileMonitoringUnsafe",
                                                     "MusicStreamingRequired",
                                                     "LabOverride",
                                                     "UnknownProfile"};

// These are the two profiles that an audio file may run with only under the lab override.
bool is_live_profile(LatencyProfileId profile) {
  return profile == LatencyProfileId::Experiment30ms || profile == LatencyProfileId::Monitoring60ms;
}

// Lists the accepted profiles by name, so Unknown, a stray number or a newly added enumerator is
// rejected until it is entered here.
bool is_known_profile(LatencyProfileId profile) {
  return is_live_profile(profile) || profile == LatencyProfileId::MusicStreaming2000ms;
}

std::string profile_text(LatencyProfileId profile) { return quoted(latency_profile_name(profile)); }

// The decision table: the first case that holds decides.
void apply_decision_rule(SourcePolicyDecision& d) {
  // These values stand when no case below changes them. The caller has already set effective to
  // requested and the reason to None, so an audio file asked for with MusicStreaming_2000ms ends
  // as EffectivePolicySelected, reason None, prime allowed.
  d.state = SourcePolicyState::EffectivePolicySelected;
  d.allow_graph_prime = true;
  // Comes before the look at the source, so an unknown profile is rejected for every source, even
  // with the lab override set.
  if (!is_known_profile(d.requested)) {
    d.state = SourcePolicyState::PolicyRejected;
    d.reason = SourcePolicyReason::UnknownProfile;
    d.allow_graph_prime = false;
  } else if (d.source == SourceKind::WasapiLoopback) {
    // Only the reason differs here: loopback with MusicStreaming_2000ms passes just the same, with
    // reason None.
    if (is_live_profile(d.requested)) d.reason = SourcePolicyReason::WasapiMonitoringAllowed;
  } else if (d.source == SourceKind::TestTone) {
    // A test tone passes with each known profile; Monitoring_60ms simply leaves the reason at
    // None.
    if (d.requested == LatencyProfileId::Experiment30ms) d.reason = SourcePolicyReason::TestToneLabAllowed;
  } else if (d.source == SourceKind::AudioFile && is_live_profile(d.requested)) {
    // The lab override counts only in this case. For other sources the flag is kept in the
    // decision and logged but changes nothing.
    if (d.lab_override) {
      d.state = SourcePolicyState::LabOverrideAccepted;
      d.reason = SourcePolicyReason::LabOverride;
    } else {
      d.state = SourcePolicyState::AutoPromoted;
      d.reason = SourcePolicyReason::MusicStreamingRequired;
      // The one place where effective departs from requested: an audio file asked for with
      // Monitoring_60ms keeps that as requested and runs with MusicStreaming_2000ms.
      d.effective = LatencyProfileId::MusicStreaming2000ms;
      d.auto_promoted = true;
    }
  }
}

// Prints the machine's present state as the target, so the step must already have been made and
// the old name is passed in. The line is left open: the caller adds its fields and the newline,
// still holding the mutex.
void append_lifecycle_head(std::string& log, const PolicyLifecycleMachine& machine, const char* from) {
  log.append(kMachineLinePrefix).append("WIP016H10_POLICY_LIFECYCLE: ").append(session_head(machine.session_id));
  log.append("from=").append(from).append(" to=").append(policy_lifecycle_state_name(machine.state));
}

// Caller holds the mutex: moves to `next` and returns the from state's name.
const char* lifecycle_step_locked(PolicyLifecycleMachine& machine, PolicyLifecycleState next, const char* word) {
  // Must be read before the state is overwritten, or the line would show the new state on both
  // sides.
  const char* from = policy_lifecycle_state_name(machine.state);
  machine.state = next;
  machine.last_transition = transition_text(from, policy_lifecycle_state_name(next), word);
  return from;
}
}  // namespace

const char* source_policy_state_name(SourcePolicyState state) { return enum_name_from(kStateNames, state); }
const char* source_policy_reason_name(SourcePolicyReason reason) { return enum_name_from(kReasonNames, reason); }

// Restores the defaults field by field because the mutex member makes the struct unassignable.
void init_source_policy_machine(SourcePolicyMachine& machine) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.session_id = 0;
  machine.decision = SourcePolicyDecision{};
  machine.last_transition = "initial";
  machine.last_error.clear();
}

// Drops the previous decision, so allow_graph_prime is false until the next decide; a commit made
// straight after a reset therefore ends in PolicyRejected.
void reset_source_policy(SourcePolicyMachine& machine, uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.session_id = session_id;
  machine.decision = SourcePolicyDecision{};
  machine.last_transition = "reset:" + reason;
  machine.last_error.clear();
}

SourcePolicyDecision decide_source_policy(SourcePolicyMachine& machine, SourceKind source, LatencyProfileId requested,
                                          uint64_t file_size_bytes, bool lab_override, std::string& log) {
  // One lock spans decision, transition text and log line, so the line describes exactly the
  // decision that was stored.
  std::lock_guard<std::mutex> lock(machine.mutex);
  SourcePolicyDecision& d = machine.decision;
  // Replaces the whole old decision, by position: the order must follow the fields of
  // SourcePolicyDecision. The three flags are allow_graph_prime, auto_promoted and lab_override,
  // and swapping them would still compile. Requested is given twice so that effective starts out
  // equal to it.
  d = SourcePolicyDecision{source, requested, requested,    SourcePolicyState::Idle, SourcePolicyReason::None,
                           false,  false,     lab_override, file_size_bytes};
  apply_decision_rule(d);
  if (d.state == SourcePolicyState::PolicyRejected) machine.last_error = "unknown requested profile";
  // For a promoted audio file this reads
  // "decide:AudioFile:Monitoring_60ms->MusicStreaming_2000ms".
  machine.last_transition = std::string("decide:") + source_kind_enum_name(source) + ":" +
                            latency_profile_name(requested) + "->" + latency_profile_name(d.effective);
  log.append(kMachineLinePrefix).append("WIP016H10_SOURCE_POLICY_FSM: ").append(session_head(machine.session_id));
  log.append("source=").append(source_kind_enum_name(source));
  log.append(" requested_profile=").append(profile_text(requested));
  log.append(" effective_profile=").append(profile_text(d.effective));
  log.append(" state=").append(source_policy_state_name(d.state));
  log.append(" reason=").append(source_policy_reason_name(d.reason));
  log.append(" file_size_bytes=").append(std::to_string(file_size_bytes));
  log.append(" auto_promoted=").append(bool_text(d.auto_promoted));
  log.append(" lab_override=").append(bool_text(d.lab_override));
  log.append(" allow_graph_prime=").append(bool_text(d.allow_graph_prime)).append("\n");
  // The copy is made before the lock is released, so the caller can read it without the mutex.
  return d;
}

// Settles the stored decision from allow_graph_prime alone. AutoPromoted and LabOverrideAccepted
// both become PolicyCommitted, while the reason and auto_promoted still tell how the profile was
// reached.
void commit_source_policy(SourcePolicyMachine& machine, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  SourcePolicyDecision& d = machine.decision;
  const char* from = source_policy_state_name(d.state);
  d.state = d.allow_graph_prime ? SourcePolicyState::PolicyCommitted : SourcePolicyState::PolicyRejected;
  machine.last_transition =
      transition_text(from, source_policy_state_name(d.state), d.allow_graph_prime ? "commit" : "commit_rejected");
  log.append(kMachineLinePrefix).append("WIP016H10_SOURCE_POLICY_COMMIT: ").append(session_head(machine.session_id));
  log.append("state=").append(source_policy_state_name(d.state));
  log.append(" allow_graph_prime=").append(bool_text(d.allow_graph_prime));
  log.append(" effective_profile=").append(profile_text(d.effective)).append("\n");
}

SourcePolicyDecision copy_source_policy_decision(SourcePolicyMachine& machine) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  return machine.decision;
}

// Builds the whole text under one lock so that its fields belong to one decision. The file size is
// left out; it appears only in the line written by decide.
std::string format_source_policy_snapshot(SourcePolicyMachine& machine, const std::string& prefix) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  const SourcePolicyDecision& d = machine.decision;
  std::string out = prefix + ": session_id=" + std::to_string(machine.session_id);
  out.append(" state=").append(source_policy_state_name(d.state));
  out.append(" source=").append(source_kind_enum_name(d.source));
  out.append(" requested=").append(profile_text(d.requested));
  out.append(" effective=").append(profile_text(d.effective));
  out.append(" reason=").append(source_policy_reason_name(d.reason));
  out.append(" allow_graph_prime=").append(bool_text(d.allow_graph_prime));
  out.append(" auto_promoted=").append(bool_text(d.auto_promoted));
  out.append(" lab_override=").append(bool_text(d.lab_override));
  append_last_fields(out, machine.last_transition, machine.last_error);
  return out;
}

const char* policy_lifecycle_state_name(PolicyLifecycleState state) {
  // Ordered by the PolicyLifecycleState values, as the tables above are by theirs.
  static constexpr std::array<const char*, 6> kNames = {"EditableInUI",        "CapturedAtPlayPressed",
                                                        "CommittedForSession", "LockedDuringRunning",
                                                        "PendingNextSession",  "ReleasedAfterStop"};
  return enum_name_from(kNames, state);
}

void init_policy_lifecycle_machine(PolicyLifecycleMachine& machine) {
  // The reset takes the mutex itself and std::mutex is not recursive, so the lock below may only
  // be taken after this call returns. The "reset:" it leaves as transition is then replaced.
  reset_policy_lifecycle(machine, 0, "");
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.last_transition = "initial";
}

// Sets all three profiles back to Unknown. Only a capture fills requested and effective again, so
// a commit without one would log Unknown as the active policy.
void reset_policy_lifecycle(PolicyLifecycleMachine& machine, uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.session_id = session_id;
  machine.state = PolicyLifecycleState::EditableInUI;
  machine.requested = LatencyProfileId::Unknown;
  machine.effective = LatencyProfileId::Unknown;
  machine.pending_next = LatencyProfileId::Unknown;
  machine.last_transition = "reset:" + reason;
}

// Stores the two profiles as handed in, without consulting the source policy machine; the caller
// must pass the ones that were decided. State and profiles change under one lock, so a snapshot
// never pairs the new state with old profiles.
void capture_policy_lifecycle(PolicyLifecycleMachine& machine, LatencyProfileId requested, LatencyProfileId effective,
                              std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  const char* from = lifecycle_step_locked(machine, PolicyLifecycleState::CapturedAtPlayPressed, "capture");
  machine.requested = requested;
  machine.effective = effective;
  append_lifecycle_head(log, machine, from);
  log.append(" requested_profile=").append(profile_text(requested));
  log.append(" effective_profile=").append(profile_text(effective));
  log.append(" applies_to_current_session=true\n");
}

// Changes the state only; the profile it logs is the one stored at capture.
void commit_policy_lifecycle(PolicyLifecycleMachine& machine, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  const char* from = lifecycle_step_locked(machine, PolicyLifecycleState::CommittedForSession, "commit");
  append_lifecycle_head(log, machine, from);
  log.append(" active_session_policy=").append(profile_text(machine.effective)).append("\n");
}

// The lock is a state and a log line, not a barrier: no function here tests for it, and a later
// capture would still replace the profiles. Keeping them fixed during a run is up to the callers.
void lock_policy_lifecycle_running(PolicyLifecycleMachine& machine, std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  const char* from = lifecycle_step_locked(machine, PolicyLifecycleState::LockedDuringRunning, "running");
  append_lifecycle_head(log, machine, from);
  log.append(" active_session_policy=").append(profile_text(machine.effective));
  log.append(" mutable_mid_session=false\n");
}

// This machine keeps no error text, so the transition is appended directly as the last field. The
// result has no newline at its end.
std::string format_policy_lifecycle_snapshot(PolicyLifecycleMachine& machine, const std::string& prefix) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  std::string out = prefix + ": session_id=" + std::to_string(machine.session_id);
  out.append(" state=").append(policy_lifecycle_state_name(machine.state));
  out.append(" requested=").append(profile_text(machine.requested));
  out.append(" effective=").append(profile_text(machine.effective));
  out.append(" pending_next=").append(profile_text(machine.pending_next));
  out.append(" last_transition=").append(machine.last_transition);
  return out;
}

// A fixed literal: none of its values is read from a setting or from the build, so a change to a
// behaviour it names has to be entered here by hand. It ends without a newline.
std::string format_state_machine_hardening_banner() {
  return "duVUrav_RC1_STATE_MACHINE_HARDENING: source_policy_selection=true policy_lifecycle=true "
         "runtime_buffer_governor=true record_before_play_hard_gate=true graph_generation_guard=true "
         "stale_media_emit_reject=true production_profiles=Monitoring_60ms,MusicStreaming_2000ms "
         "experiment_controls_hidden=true experiment_engine_compile_time_enabled=false type96_only=true "
         "rtp_packet_frames=352 no_rtp_alac_audio_graph_changes=true no_feedback_flush_graph_timing_changes=true "
         "type96_timingPort_zero_allowed=true audio_file_no_trim=true strict_m11=true";
}
