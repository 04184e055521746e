#pragma once
// The decisions of the health monitor's tick, apart from the thread: which
// lines a tick writes, what counts as an active second, when an idle session
// is parked, the render-risk streak and its action word, the five-second
// sums, the buffer governor's input and the monitor's own lines. Pure
// functions, any thread.
#include <cstdint>
#include <string>

#include "fsm/buffer_governor.h"
#include "fsm/source_kind.h"
#include "pipeline/stream_handle_snapshot.h"
#include "playback/health/health_lines.h"
#include "sources/wasapi_capture_stats.h"

inline constexpr uint32_t kRenderRiskUnhealthyStreak = 8;

// `windows` counts the ticks before this one.
// The ticks whose decision the governor's ten-second line reports: 1, 11, 21 ...
[[nodiscard]] bool is_governor_snapshot_tick(uint64_t windows);
[[nodiscard]] bool is_five_second_tick(uint64_t windows);        // ticks 5, 10, 15 ...

// Activity of the session across ticks, for the five-second line and the idle park.
struct MonitorActivity {
  bool ever_active = false;
  uint64_t idle_seconds = 0;  // counted only once the session was active
  bool parked = false;
};
[[nodiscard]] bool is_active_second(const HealthWindow& window);
void note_second_activity(MonitorActivity& activity, bool active);
// True once, when an opted-in park is due; marks the activity parked.
bool take_idle_park(MonitorActivity& activity, uint64_t idle_park_seconds);
// "active", "idle_after_active" or "idle_prestart".
[[nodiscard]] const char* five_second_media_state(const HealthWindow& accumulator, bool ever_active);
void accumulate_five_seconds(HealthWindow& accumulator, const HealthWindow& second);

// Steps the streak up on a risky second, down (not below 0) on a clean one,
// and returns the action word of the audio render line.
const char* step_render_risk(uint32_t& streak, bool render_risk);

[[nodiscard]] BufferGovernorInput make_buffer_governor_input(const HealthWindow& window,
                                                             const StreamHandleSnapshot& stream, SourceKind source,
                                                             uint32_t fail_streak, bool graph_running_like);

// What the live cache did with the governor's decisions, for its ten-second
// line: the reason of the governor's last trim (or that the cache last held
// back a capture's burst the sender is owed) and the governor's trims so far.
// A re-prime's trims and a sender clock jump's are not the governor's.
[[nodiscard]] std::string format_governor_cache_outcome(const StreamHandleSnapshot& stream);

struct RenderHealthTotals {
  uint64_t windows = 0, risk_windows = 0;
  uint32_t max_render_risk_streak = 0;
};
[[nodiscard]] std::string format_render_proof_text(const RenderHealthTotals& totals, const HealthWindow& window);

[[nodiscard]] std::string format_monitor_ready_line(const std::string& authority_summary);
[[nodiscard]] std::string format_idle_park_policy_line(uint64_t idle_park_seconds);
[[nodiscard]] std::string format_prolonged_idle_park_line(uint64_t session_id, uint64_t idle_seconds,
                                                          uint64_t idle_park_seconds);
[[nodiscard]] std::string format_survival_line(const StreamHandleSnapshot& stream);

// DUVURAV_RC2A6_IDLE_PARK_SECONDS, 0 (off) when unset, at most 86400.
[[nodiscard]] uint64_t read_idle_park_seconds();

// The capture statistics the counter-reset line reports: the loopback
// capture's for a WASAPI source, else an empty, consistent record.
[[nodiscard]] WasapiCaptureStats counter_reset_capture_stats(SourceKind source);
// The COUNTER_RESET_EVENT line of a second whose counters went backwards.
[[nodiscard]] std::string format_counter_reset_event_line(uint64_t event_id, uint64_t session_id,
                                                          uint64_t transport_generation, SourceKind source,
                                                          const HealthWindow& window,
                                                          const WasapiCaptureStats& capture,
                                                          const StreamHandleSnapshot& stream);
