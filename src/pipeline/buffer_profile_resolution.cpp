/*
 * Runs one request through a source policy machine and a lifecycle machine that live only for the
 * call, in the order reset, decide, capture, commit. Each step adds to the same text, which is
 * logged once at the end together with a summary. The answer is profile 2 unless the policy allows
 * the start and settles on one of the two lower-latency profiles.
 */
#include "pipeline/buffer_profile_resolution.h"

#include "core/log.h"
#include "core/text.h"
#include "fsm/source_policy.h"
#include "pipeline/latency_profile.h"

namespace {

std::string quoted_name(int32_t profile) { return std::string("\"") + latency_profile_name(profile) + "\""; }

// Turns values outside 0 to 2, which a cast from an integer can produce, into Unknown, so that the
// policy gets only values it has a name for.
SourceKind mapped_source(SourceKind source) {
  const auto value = static_cast<int32_t>(source);
  return value >= 0 && value <= 2 ? source : SourceKind::Unknown;
}

LatencyProfileId mapped_profile(LatencyProfileId profile) {
  const auto value = static_cast<int32_t>(profile);
  return value >= 0 && value <= 2 ? profile : LatencyProfileId::Unknown;
}

// The frame and latency figures come from the row of the resulting profile, not from that of the
// requested one.
std::string summary_line(SourceKind source, int32_t requested, int32_t result, uint64_t file_size, bool lab) {
  const LatencyProfile& row = get_latency_profile(result);
  return std::string("duVUrav WIP016H10_EFFECTIVE_BUFFER_PROFILE: source=") + source_kind_name(source) +
         " requested_profile=" + quoted_name(requested) + " effective_profile=" + quoted_name(result) +
         " file_size_bytes=" + std::to_string(file_size) + " push_frames=" + std::to_string(row.push_frames) +
         " file_prebuffer_frames=" + std::to_string(row.file_prebuffer_frames) +
         " wasapi_prebuffer_frames=" + std::to_string(row.wasapi_prebuffer_frames) +
         " setup_latency_min=" + std::to_string(row.setup_latency_min) +
         " setup_latency_max=" + std::to_string(row.setup_latency_max) +
         " realtime_file_lab_override=" + bool_text(lab) + " experiment30_audio_file_checkbox=" + bool_text(lab) +
         " policy=type96_product_source_aware_buffer_policy_fsm\n";
}

}  // namespace

LatencyProfileId resolve_effective_buffer_profile(SourceKind source, LatencyProfileId requested,
                                                  const std::string& audio_file_path, bool lab_flag,
                                                  const std::optional<std::string>& reason) {
  // Only an audio file has a size; for other sources the path is ignored and the policy sees 0.
  const uint64_t file_size = source == SourceKind::AudioFile ? audio_file_size_bytes(audio_file_path) : 0;
  // The flag counts only together with a request for the 30 ms profile; with another profile it
  // has no effect and is logged as false.
  const bool lab_override = lab_flag && requested == LatencyProfileId::Experiment30ms;
  const std::string why = reason.value_or("policy_resolve");
  SourcePolicyMachine policy;
  PolicyLifecycleMachine lifecycle;
  init_source_policy_machine(policy);
  init_policy_lifecycle_machine(lifecycle);
  reset_source_policy(policy, 0, why);
  reset_policy_lifecycle(lifecycle, 0, why);
  std::string text;
  const SourcePolicyDecision decision =
      decide_source_policy(policy, mapped_source(source), mapped_profile(requested), file_size, lab_override, text);
  capture_policy_lifecycle(lifecycle, decision.requested, decision.effective, text);
  commit_source_policy(policy, text);
  commit_policy_lifecycle(lifecycle, text);
  // Keeps the caller's raw value for the log, while the policy was given the mapped one.
  const auto requested_value = static_cast<int32_t>(requested);
  // Stays 2 after a rejection, whatever effective profile the decision carries, and also when an
  // allowed decision names neither profile tested below.
  int32_t result = 2;
  if (!decision.allow_graph_prime) {
    text += "duVUrav WIP016H10_SOURCE_POLICY_REJECT: action=force_safe_profile requested_profile=" +
            quoted_name(requested_value) + " fallback_profile=" + quoted_name(2) + "\n";
  } else if (decision.effective == LatencyProfileId::Experiment30ms ||
             decision.effective == LatencyProfileId::Monitoring60ms) {
    result = static_cast<int32_t>(decision.effective);
  }
  text += summary_line(source, requested_value, result, file_size, lab_override);
  log_line(text);
  return static_cast<LatencyProfileId>(result);
}
