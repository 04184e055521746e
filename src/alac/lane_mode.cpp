/*
 * Turns a lane index into its texts, its yes/no properties and one log line, and stores a new
 * selection in the caller's atomic. Text lookups and the stored value pass through the same clamp,
 * so a bad index acts as lane 0. The stream type helpers at the end work from their own index and
 * do not consult the lane table.
 */
#include "alac/lane_mode.h"

#include "core/log.h"
#include "core/text.h"

namespace {

struct LaneTexts {
  const char* policy_name;
  const char* ui_label;
  const char* safety_policy;
};

// The row position is the lane index, and the numeric tests further down rely on this order.
// Moving a row means changing those tests too; a missing row would leave null pointers that the
// log line then appends.
constexpr LaneTexts kLaneTexts[kAlacLaneCount] = {
    {"auto_native_apple_ONLY", "Native Apple ONLY", "native_apple_open_source_alac_only_fail_closed_no_fallback"},
    {"native_apple_reference_decode_gate", "Native Apple + qoOWN Dry-Run Gate",
     "native_packet_always_sent_qoown_dry_run_competition_logged_discarded"},
    {"qoown_safe_escape_production", "qoOWN: Safe Escape Production",
     "qoown_escape_production_no_oracle_gate_ag0_dry_run_only_no_compressed_send"},
    {"qoown_ag0_gated_HYBRID_send_native_fallback", "qoOWN AG0 Hybrid Send + Native Fallback",
     "qoown_ag0_gated_hybrid_send_with_native_apple_fallback"},
    {"daZOREzid_OracleLMQGold", "daZOREzid_OracleLMQGold",
     "qoown_only_lmqgold_ag0_send_after_gate_no_native_parallel_env_ignored"},
};

const LaneTexts& texts_of(int64_t index) { return kLaneTexts[clamp_alac_lane_index(index)]; }

// The leading space lets fields be appended one after another without a separator step.
std::string flag(const char* key, bool value) { return std::string(" ") + key + "=" + bool_text(value); }

}  // namespace

uint32_t clamp_alac_lane_index(int64_t index) {
  return index >= 0 && index < kAlacLaneCount ? static_cast<uint32_t>(index) : 0;
}

// Differs from the plain clamp only for an index out of range: 7 becomes lane 2 when force_own is
// set and lane 0 otherwise, while a valid index wins over force_own.
uint32_t clamp_alac_lane_with_force_own(int64_t index, bool force_own) {
  if (index >= 0 && index < kAlacLaneCount) return static_cast<uint32_t>(index);
  return force_own ? 2 : 0;
}

// The returned pointers refer to string literals, so they stay valid for the whole run and must
// not be freed.
const char* alac_lane_mode_policy_name(int64_t index) { return texts_of(index).policy_name; }
const char* alac_lane_mode_ui_label(int64_t index) { return texts_of(index).ui_label; }
const char* alac_lane_mode_safety_policy(int64_t index) { return texts_of(index).safety_policy; }
// These three tests take the raw index. One out of range answers false to each, which agrees with
// lane 0, so clamping first does not change the result.
bool is_own_alac352_lane_mode(int64_t index) { return index >= 2 && index <= 4; }
bool is_compressed_send_lane_mode(int64_t index) { return index == 3 || index == 4; }
bool is_native_decode_gate_lane_mode(int64_t index) { return index == 1 || index == 3; }

std::string format_alac_lane_selection_line(int64_t index, const char* source) {
  const uint32_t lane = clamp_alac_lane_index(index);
  const bool dry_run = lane == 1;
  std::string line = "zeVAdez ALAC_LANE_GUI_SELECTED: mode_index=" + std::to_string(lane);
  line += std::string(" mode=") + alac_lane_mode_policy_name(lane);
  line += std::string(" ui_label=\"") + alac_lane_mode_ui_label(lane) + "\"";
  // Fixed text, not read from any state; it has to be edited by hand if the behaviour it describes
  // changes.
  line += " gui_authority=true env_override_applied=false env_seed_only=false rc1_startup_default_locked=true";
  line += flag("force_own_alac352", is_own_alac352_lane_mode(lane));
  line += flag("native_apple_only", lane == 0);
  line += flag("native_reference_decode_gate_request", is_native_decode_gate_lane_mode(lane));
  line += flag("native_parallel", lane == 3);
  line += flag("qoown_dry_run_only", dry_run);
  line += flag("shadow_oracle_only", dry_run);
  line += flag("allow_compressed_send", is_compressed_send_lane_mode(lane));
  line += flag("allow_ag0_homepod_lab_send", is_compressed_send_lane_mode(lane));
  line += std::string(" safety_policy=") + alac_lane_mode_safety_policy(lane);
  line += " applies_to_next_playback_session=true current_active_stream_unchanged=true";
  // Building a string from a null pointer is undefined, hence the fallback word.
  line += std::string(" source=") + (source != nullptr ? source : "unknown");
  return line;
}

// The store comes before the log call. The line clamps the raw index again by the same rule, so
// the lane it names is the lane stored.
void on_alac_lane_mode_changed(std::atomic<AlacLaneMode>& selected, int64_t index, const char* source) {
  selected.store(static_cast<AlacLaneMode>(clamp_alac_lane_index(index)));
  log_line(format_alac_lane_selection_line(index, source));
}

// No clamp is needed: 1 alone selects buffered, and other values, negative ones included, give
// realtime.
uint32_t stream_type_for_mode_index(int64_t index) { return index == 1 ? kStreamTypeBuffered : kStreamTypeRealtime; }
bool is_type103_stream(uint32_t stream_type) { return stream_type == kStreamTypeBuffered; }

// Anything but the buffered type gets the realtime name, so an unknown type number is not visible
// in the text.
const char* airplay_stream_type_name(uint32_t stream_type) {
  return is_type103_stream(stream_type) ? "type103_buffered_audio" : "type96_realtime_audio";
}

const char* airplay_stream_type_ui_label(uint32_t stream_type) {
  return is_type103_stream(stream_type) ? "Buffered Audio / Music Playback (type 103 experimental)"
                                        : "Realtime Audio / Live Monitor (type 96)";
}
