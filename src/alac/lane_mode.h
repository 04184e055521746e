#pragma once
// The ALAC back-end lane chosen in the window, its names and predicates, and
// the AirPlay stream types. Lookups map any index outside 0..4 to lane 0.
#include <atomic>
#include <cstdint>
#include <string>

enum class AlacLaneMode : int32_t {
  AutoNativeAppleOnly = 0,             // "auto_native_apple_ONLY"
  NativeAppleReferenceDecodeGate = 1,  // "native_apple_reference_decode_gate"
  QoownSafeEscapeProduction = 2,       // "qoown_safe_escape_production"
  QoownAg0GatedHybrid = 3,             // "qoown_ag0_gated_HYBRID_send_native_fallback"
  OracleLmqGold = 4,                   // "daZOREzid_OracleLMQGold"
};

inline constexpr int64_t kAlacLaneCount = 5;

// 0..4 stay, everything else is lane 0 (the window's and the selection's rule).
[[nodiscard]] uint32_t clamp_alac_lane_index(int64_t index);
// The lane encoder's and the cookie probe's rule: above 4 is 2 with force_own, else 0.
[[nodiscard]] uint32_t clamp_alac_lane_with_force_own(int64_t index, bool force_own);

[[nodiscard]] const char* alac_lane_mode_policy_name(int64_t index);
[[nodiscard]] const char* alac_lane_mode_ui_label(int64_t index);
[[nodiscard]] const char* alac_lane_mode_safety_policy(int64_t index);
[[nodiscard]] bool is_own_alac352_lane_mode(int64_t index);          // 2..4
[[nodiscard]] bool is_compressed_send_lane_mode(int64_t index);      // 3..4
[[nodiscard]] bool is_native_decode_gate_lane_mode(int64_t index);   // 1, 3 (the lane's request only)

// The ALAC_LANE_GUI_SELECTED line for a choice (clamped), without a line
// feed; a null source reads "unknown".
[[nodiscard]] std::string format_alac_lane_selection_line(int64_t index, const char* source);

// Records the window's choice for the next session (clamped) in selected and
// logs the selection line. GTK main thread.
void on_alac_lane_mode_changed(std::atomic<AlacLaneMode>& selected, int64_t index, const char* source);

// AirPlay stream types of a session.
inline constexpr uint32_t kStreamTypeRealtime = 96;
inline constexpr uint32_t kStreamTypeBuffered = 103;
[[nodiscard]] uint32_t stream_type_for_mode_index(int64_t index);  // 103 for 1, else 96
[[nodiscard]] bool is_type103_stream(uint32_t stream_type);
[[nodiscard]] const char* airplay_stream_type_name(uint32_t stream_type);
[[nodiscard]] const char* airplay_stream_type_ui_label(uint32_t stream_type);
