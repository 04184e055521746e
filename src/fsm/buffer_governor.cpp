/*
 * Measures a stream's live backlog against fixed thresholds and proposes how many frames to cut.
 * Each decision stores the input, works out the effective backlog, picks a verdict by source kind,
 * then saves the result and logs the tick if it is notable. The saved state feeds the next tick,
 * so a reset belongs before a new session's first decision. Operations on a machine lock its mutex
 * themselves, so a caller must not already hold it.
 */
#include "fsm/buffer_governor.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "fsm/machine_pattern.h"

namespace {
// The order follows the numbering of BufferGovernorState, from Priming at 0 to Failed at 12; a new
// state needs its name at the matching position.
constexpr std::array<const char*, 13> kStateNames = {"Priming",
                                                     "TargetCushionReady",
                                                     "RunningHealthy",
                                                     "LowWater",
                                                     "RefillUrgent",
                                                     "DecoderStallSuspected",
                                                     "ReservoirRisk",
                                                     "NetworkRisk",
                                                     "WasapiLatencySoftHigh",
                                                     "WasapiLatencyHardHigh",
                                                     "WasapiLatencyEmergency",
                                                     "GracefulDrain",
                                                     "Failed"};
constexpr std::array<const char*, 8> kActionNames = {"ObserveOnly",
                                                     "WasapiSoftTrimOnePacket",
                                                     "WasapiHardTrimToTarget",
                                                     "WasapiEmergencyRebaseToTarget",
                                                     "SuspendTrimGraphNotRunning",
                                                     "SuspendTrimControlDegraded",
                                                     "NoTrimForAudioFile",
                                                     "NoTrimForTestTone"};

struct Verdict {
  BufferGovernorState state;
  BufferGovernorAction action;
  const char* reason;
  uint64_t trim_frames = 0;
};

uint64_t excess_over_target(uint64_t backlog) {
  // The guard keeps the unsigned subtraction from wrapping when the backlog is below target. A
  // backlog of 6000 gives 6000 - 2816 = 3184, one of 2000 gives 0.
  return backlog > kGovernorTargetFrames ? backlog - kGovernorTargetFrames : 0;
}

// Reasons to suspend come first, so no trim is requested while the graph is stopped or control is
// degraded, however large the backlog. The thresholds then run from highest to lowest, because a
// backlog above the emergency mark also exceeds the two below it. The comparisons are strict:
// exactly 4224 frames is still within the band.
Verdict wasapi_verdict(const BufferGovernorInput& in, uint64_t backlog, BufferGovernorState previous) {
  using S = BufferGovernorState;
  using A = BufferGovernorAction;
  if (!in.graph_running_like) return {S::Priming, A::SuspendTrimGraphNotRunning, "graph_not_running_like"};
  if (in.control_degraded || in.feedback_fail_streak >= 2) {
    return {S::NetworkRisk, A::SuspendTrimControlDegraded, "control_or_feedback_degraded"};
  }
  // This case and the next ask for the whole excess in one step: 12000 frames request a cut of
  // 9184.
  if (backlog > kGovernorEmergencyHighFrames) {
    return {S::WasapiLatencyEmergency, A::WasapiEmergencyRebaseToTarget, "wasapi_live_backlog_above_emergency_high",
            excess_over_target(backlog)};
  }
  if (backlog > kGovernorHardHighFrames) {
    return {S::WasapiLatencyHardHigh, A::WasapiHardTrimToTarget, "wasapi_live_backlog_above_hard_high",
            excess_over_target(backlog)};
  }
  if (backlog > kGovernorSoftHighFrames) {
    // Capped at one packet, so the backlog shrinks gradually over several ticks. At 5000 frames
    // the excess is 2184 and 352 is requested. With the present constants the cap decides in this
    // whole range, whose smallest excess is 4225 - 2816 = 1409.
    return {S::WasapiLatencySoftHigh, A::WasapiSoftTrimOnePacket, "wasapi_live_backlog_above_soft_high",
            std::min(excess_over_target(backlog), kGovernorPacketFrames)};
  }
  // An in-band tick directly after Priming reports TargetCushionReady, and the next one moves on
  // to RunningHealthy. A stopped graph returns the state to Priming, so the step repeats after a
  // restart. There is no lower limit: a backlog of 0 also counts as in band.
  return {previous == S::Priming ? S::TargetCushionReady : S::RunningHealthy, A::ObserveOnly,
          "wasapi_live_backlog_within_band"};
}

// Reports risk without requesting a trim. The first match hides the rest, so an underflow is
// reported as ReservoirRisk even when late RTP events are present too.
Verdict observe_verdict(const BufferGovernorInput& in) {
  using S = BufferGovernorState;
  using A = BufferGovernorAction;
  if (in.reservoir_underflow > 0) return {S::ReservoirRisk, A::ObserveOnly, "reservoir_underflow_observe"};
  if (in.rtp_late_events > 0 || in.network_error_events > 0 || in.feedback_fail_streak >= 2) {
    return {S::NetworkRisk, A::ObserveOnly, "network_risk_observe"};
  }
  // The limit is exclusive: level 50 still counts as healthy, 51 as a suspected stall.
  if (in.decoder_stall_level > 50) return {S::DecoderStallSuspected, A::ObserveOnly, "decoder_stall_observe"};
  return {S::RunningHealthy, A::ObserveOnly, "generic_observe"};
}

// Files and test tones skip the health checks, so they read RunningHealthy even while feedback is
// failing. Their action is not ObserveOnly, which makes decide_buffer_governor log a line on every
// tick.
Verdict verdict_for(const BufferGovernorInput& in, uint64_t backlog, BufferGovernorState previous) {
  switch (in.source) {
    case SourceKind::AudioFile:
      return {BufferGovernorState::RunningHealthy, BufferGovernorAction::NoTrimForAudioFile, "audio_file_no_live_trim"};
    case SourceKind::TestTone:
      return {BufferGovernorState::RunningHealthy, BufferGovernorAction::NoTrimForTestTone, "test_tone_no_live_trim"};
    case SourceKind::WasapiLoopback: return wasapi_verdict(in, backlog, previous);
    default: return observe_verdict(in);
  }
}

// backlog is the effective figure, which may come from ddr_ms, so the value printed as
// estimated_live_backlog_frames can differ from the one in the input.
void append_decision_line(std::string& log, uint64_t session_id, const char* from, const char* to,
                          const BufferGovernorInput& in, uint64_t backlog, const BufferGovernorDecision& d) {
  auto kv = [&log](const char* key, const std::string& value) {
    log.append(" ").append(key).append("=").append(value);
  };
  log.append(kMachineLinePrefix).append("WIP016H11K_RUNTIME_BUFFER_GOVERNOR_DECISION: session_id=");
  log.append(std::to_string(session_id));
  kv("from", from);
  kv("to", to);
  kv("source", source_kind_enum_name(in.source));
  kv("graph_running_like", bool_text(in.graph_running_like));
  kv("control_degraded", bool_text(in.control_degraded));
  kv("ddr_ms", std::to_string(in.ddr_ms));
  kv("estimated_live_backlog_frames", std::to_string(backlog));
  kv("packet_spsc_frames", std::to_string(in.packet_spsc_frames));
  kv("feedback_fail_streak", std::to_string(in.feedback_fail_streak));
  kv("receiver_pll_enabled", bool_text(in.receiver_pll_enabled));
  kv("receiver_pll_locked", bool_text(in.receiver_pll_locked));
  kv("receiver_pll_last_sample_age_ms", std::to_string(in.receiver_pll_last_sample_age_ms));
  kv("action", buffer_governor_action_name(d.action));
  kv("trim_frames", std::to_string(d.trim_frames));
  kv("target_frames", std::to_string(d.target_frames));
  kv("soft_high_frames", std::to_string(d.soft_high_frames));
  kv("hard_high_frames", std::to_string(d.hard_high_frames));
  kv("emergency_high_frames", std::to_string(d.emergency_high_frames));
  kv("graph_authorized", bool_text(d.graph_authorized));
  kv("pll_advisory_used", bool_text(d.pll_advisory_used));
  kv("reason", d.reason);
  log.append("\n");
}

// Caller holds the mutex.
void clear_governor_locked(RuntimeBufferGovernorMachine& machine, uint64_t session_id) {
  machine.session_id = session_id;
  machine.state = BufferGovernorState::Priming;
  machine.last_input = BufferGovernorInput{};
  machine.last_decision = BufferGovernorDecision{};
  machine.last_error.clear();
}
}  // namespace

const char* buffer_governor_state_name(BufferGovernorState state) { return enum_name_from(kStateNames, state); }
const char* buffer_governor_action_name(BufferGovernorAction action) { return enum_name_from(kActionNames, action); }

void init_buffer_governor_machine(RuntimeBufferGovernorMachine& machine) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  clear_governor_locked(machine, 0);
  machine.last_transition = "initial";
}

void reset_buffer_governor(RuntimeBufferGovernorMachine& machine, uint64_t session_id, const std::string& reason) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  // Going back to Priming also lets the new session report TargetCushionReady again.
  clear_governor_locked(machine, session_id);
  machine.last_transition = "reset:" + reason;
}

BufferGovernorDecision decide_buffer_governor(RuntimeBufferGovernorMachine& machine, const BufferGovernorInput& input,
                                              std::string& log) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  machine.last_input = input;
  const BufferGovernorState previous = machine.state;
  // The delay is converted at 44100 frames per second: 100 ms gives 4410 frames, already above the
  // soft mark of 4224. Multiplying first keeps the precision; 44100 / 1000 on its own would round
  // down to 44 and give 4400.
  const uint64_t backlog =
      input.estimated_live_backlog_frames != 0 ? input.estimated_live_backlog_frames : input.ddr_ms * 44100 / 1000;
  const Verdict verdict = verdict_for(input, backlog, previous);
  BufferGovernorDecision d;
  d.action = verdict.action;
  d.target_frames = kGovernorTargetFrames;
  d.soft_high_frames = kGovernorSoftHighFrames;
  d.hard_high_frames = kGovernorHardHighFrames;
  d.emergency_high_frames = kGovernorEmergencyHighFrames;
  d.trim_frames = verdict.trim_frames;
  d.graph_authorized = d.action == BufferGovernorAction::WasapiSoftTrimOnePacket ||
                       d.action == BufferGovernorAction::WasapiHardTrimToTarget ||
                       d.action == BufferGovernorAction::WasapiEmergencyRebaseToTarget;
  // Copies the enabled flag alone. Lock state and sample age are logged but influence neither this
  // nor the verdict.
  d.pll_advisory_used = input.receiver_pll_enabled;
  d.reason = verdict.reason;
  machine.state = verdict.state;
  machine.last_decision = d;
  // Steady observation stays silent, and last_transition then keeps the text of the last notable
  // tick. A repeated trim logs each time, even when from and to show the same state.
  if (machine.state != previous || d.action != BufferGovernorAction::ObserveOnly) {
    const char* from = buffer_governor_state_name(previous);
    const char* to = buffer_governor_state_name(machine.state);
    machine.last_transition = transition_text(from, to, "decide");
    append_decision_line(log, machine.session_id, from, to, input, backlog, d);
  }
  return d;
}

std::string format_buffer_governor_snapshot(RuntimeBufferGovernorMachine& machine, const std::string& prefix) {
  std::lock_guard<std::mutex> lock(machine.mutex);
  const BufferGovernorInput& in = machine.last_input;
  std::string out = prefix + ": session_id=" + std::to_string(machine.session_id);
  out.append(" state=").append(buffer_governor_state_name(machine.state));
  out.append(" source_queue_ms=").append(std::to_string(in.source_queue_ms));
  out.append(" hanoi_ms=").append(std::to_string(in.hanoi_ms));
  out.append(" ddr_ms=").append(std::to_string(in.ddr_ms));
  // Shows the raw stored input, so a backlog derived from ddr_ms appears here as 0, unlike in the
  // decision line.
  out.append(" estimated_live_backlog_frames=").append(std::to_string(in.estimated_live_backlog_frames));
  out.append(" packet_spsc_frames=").append(std::to_string(in.packet_spsc_frames));
  out.append(" graph_running_like=").append(bool_text(in.graph_running_like));
  out.append(" receiver_pll_enabled=").append(bool_text(in.receiver_pll_enabled));
  out.append(" receiver_pll_locked=").append(bool_text(in.receiver_pll_locked));
  out.append(" action=").append(buffer_governor_action_name(machine.last_decision.action));
  out.append(" trim_frames=").append(std::to_string(machine.last_decision.trim_frames));
  out.append(" reason=").append(machine.last_decision.reason);
  append_last_fields(out, machine.last_transition, machine.last_error);
  return out;
}
