#pragma once
// The health monitor's recurring lines: MASTER_CLOCK_GRAPH_HEALTH_1S and
// AUDIO_RENDER_HEALTH_1S every second, RC2A5_RENDER_HEALTH_5S every fifth.
// Every per-second figure is a delta against the previous tick; a counter that
// went backwards gives 0 and sets a reset-mask bit, never a negative delta.
#include <cstdint>
#include <optional>
#include <string>

#include "fsm/network_shadow.h"
#include "pipeline/latency_profile.h"
#include "pipeline/source_reservoir.h"
#include "pipeline/stream_handle_snapshot.h"
#include "rtp/rtx_cache_global.h"

// The previous tick, against which every delta is taken.
struct HealthBaseline {
  StreamHandleSnapshot snapshot;
  RtxCacheStats rtx;
  uint64_t ingress_frames = 0;
  uint64_t egress_frames = 0;  // translated frames, or ingress while that is 0
  uint64_t submitted_blocks = 0;
  uint64_t rejected_blocks = 0;
  uint64_t attempts = 0, ok = 0, fail = 0;
};

// One second's health observations (and the monitor's five-second sums).
struct HealthWindow {
  uint64_t rtp_packets_delta = 0, rtp_expected_delta = 0, rtp_bytes_delta = 0, rtp_late_events_delta = 0;
  uint64_t rtp_max_late_us = 0;
  uint64_t ingress_frames_delta = 0;
  bool counter_reset = false;
  uint32_t reset_mask = 0;
  uint64_t previous_pcm_frames = 0, current_pcm_frames = 0, previous_rtp_packets = 0, current_rtp_packets = 0,
           previous_rtp_bytes = 0, current_rtp_bytes = 0, previous_alac_packets = 0, current_alac_packets = 0;
  uint64_t egress_frames_delta = 0, submitted_blocks_delta = 0, alac_packets_delta = 0, alac_small_delta = 0;
  uint64_t rtp_egress_frames_delta = 0, rtp_egress_low_energy_delta = 0, rtp_egress_small_delta = 0;
  double rtp_egress_source_rms_last = 0.0, rtp_egress_source_peak_last = 0.0;
  uint64_t feedback_ok_delta = 0, feedback_fail_delta = 0, pt85_delta = 0, pt85_missed_delta = 0;
  uint64_t hanoi_core_frames = 0, hanoi_target_frames = 0, hanoi_low_watermark_frames = 0,
           hanoi_critical_low_frames = 0, hanoi_cache_ms = 0;
  bool hanoi_recovery_active = false, reservoir_low = false, reservoir_critical = false;
  bool source_starved = false, rtp_starved = false, source_low_energy_1s = false;
  double source_rms_1s = 0.0, source_peak_1s = 0.0;
  uint64_t source_energy_samples_1s = 0, source_clip_samples_1s = 0, source_nan_samples_1s = 0;
  double source_clip_ratio_1s = 0.0;
  uint64_t pcm_input_clip_delta = 0, pcm_post_gain_clip_delta = 0, pcm_gain_clamp_delta = 0,
           pcm_nonfinite_delta = 0;
  double pcm_effective_gain_db = -20.0, pcm_last_input_peak = 0.0, pcm_last_post_gain_peak = 0.0;
  bool pacing_glitch = false, pcm_clip_risk = false, transport_flowing = false, render_risk = false;
  uint64_t homepod_queue_depth = 0, homepod_queue_frames = 0, homepod_translated_frames = 0,
           homepod_overwritten_frames = 0, homepod_translator_blocks = 0;
  bool homepod_translator_running = false;
  uint64_t ddr_cache_frames = 0, ddr_target_frames = 0;
  int64_t ddr_error_frames = 0;
  double ddr_ratio = 1.0, ddr_ratio_target = 1.0;
  uint64_t ddr_underflow_packets = 0, ddr_continuity_packets = 0;
  uint32_t ddr_target_ms = 0, ddr_low_streak = 0, ddr_critical_streak = 0;
  bool ddr_low = false, ddr_critical = false;
  bool receiver_pll_enabled = false, receiver_pll_locked = false;
  uint64_t receiver_pll_samples = 0, receiver_pll_accepted = 0, receiver_pll_rejected = 0;
  double receiver_pll_raw_ppm = 0.0, receiver_pll_filtered_ppm = 0.0, receiver_pll_applied_ppm = 0.0,
         receiver_pll_corrected_packet_ms = 0.0;
  uint64_t receiver_pll_last_sample_age_ms = 0;
  std::string graph_state;
  std::string network_state;
};

// The heartbeat's counters as one tick reads them.
struct HeartbeatCounts {
  uint64_t attempts = 0, ok = 0, fail = 0, fail_streak = 0;
};

// The baseline of the next tick from fresh readings.
[[nodiscard]] HealthBaseline make_health_baseline(const StreamHandleSnapshot& stream, const RtxCacheStats& rtx,
                                                  const HeartbeatCounts& heartbeat);

// What the reservoir gives one tick: its plan, its flags and counters, and
// the source level sums of the second (already read and zeroed).
struct ReservoirTickFigures {
  ProfileCacheTarget plan;
  bool hard_recovery_allowed = false;
  bool recovery_active = false;
  uint64_t recovery_entries = 0;
  bool producer_done = false;
  int32_t correction_ppm = 0;
  uint64_t correction_inserted_frames = 0, correction_dropped_frames = 0;
  bool correction_switch = false;
  ReservoirLevelSums level;
};

// Everything one 1 s line is made of, gathered before any formatting.
struct HealthTickInputs {
  uint64_t session_id = 0;
  std::string source_name;
  int32_t profile = 2;
  int64_t qpc_100ns = 0;
  StreamHandleSnapshot stream;
  RtxCacheStats rtx;
  ReservoirTickFigures reservoir;
  HeartbeatCounts heartbeat;
  bool recovery_requested = false;
};

// The first rule that applies: recovering, degraded_control,
// degraded_rtx_unfulfilled, degraded_rtx, degraded_rtp_gap,
// degraded_local_pacing, degraded_reservoir_critical, degraded_reservoir, healthy.
[[nodiscard]] std::string classify_graph_health(uint64_t pt85_delta, uint64_t missed_delta,
                                                uint64_t feedback_fail_delta, uint64_t fail_streak,
                                                uint64_t late_delta, uint64_t seq_gap_delta,
                                                uint64_t timestamp_gap_delta, bool recovering, bool reservoir_low,
                                                bool reservoir_critical);

// Reads and zeroes the reservoir's source level sums of the second, and copies
// its plan and figures, each under the reservoir mutex.
[[nodiscard]] ReservoirTickFigures take_reservoir_tick_figures(SourceReservoir& reservoir);
// Performance counter in 100 ns units (the steady clock when unreadable).
[[nodiscard]] int64_t health_clock_100ns();

// The 1 s line from gathered inputs; fills the window.
[[nodiscard]] std::string build_master_clock_graph_health(const HealthTickInputs& inputs,
                                                          const HealthBaseline& baseline, HealthWindow& window);
// Gathers the stream snapshot, the retransmit cache figures and the
// reservoir's second, then builds the 1 s line.
[[nodiscard]] std::string format_master_clock_graph_health(uint64_t session_id, const std::string& source_name,
                                                           int32_t profile, StreamHandle& stream,
                                                           SourceReservoir& reservoir, const HealthBaseline& baseline,
                                                           const HeartbeatCounts& heartbeat,
                                                           bool recovery_requested, HealthWindow& window);
[[nodiscard]] std::string format_audio_render_health(uint64_t session_id, const HealthWindow& window,
                                                     uint64_t reservoir_low_streak, uint64_t reservoir_critical_streak,
                                                     uint64_t render_risk_streak,
                                                     const std::optional<std::string>& action);
[[nodiscard]] std::string format_render_health_5s(uint64_t session_id, uint64_t elapsed_seconds,
                                                  const HealthWindow& accumulator, const StreamHandleSnapshot& stream,
                                                  const NetworkShadowSnapshot& current,
                                                  const NetworkShadowSnapshot& previous,
                                                  const std::optional<std::string>& media_state, uint64_t idle_ms,
                                                  uint64_t idle_park_seconds, bool idle_park_requested);
