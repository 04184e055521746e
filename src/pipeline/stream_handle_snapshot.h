#pragma once
// One flat, consistent copy of a StreamHandle's figures, taken under its
// mutex (with the receiver clock observer's own snapshot inside the same
// lock). Cheap enough for a 10 ms polling loop. No caller may hold the
// handle's mutex when it asks for one.
#include <cstdint>
#include <string>

#include "pipeline/stream_handle.h"

struct StreamHandleSnapshot {
  uint64_t rtp_packets = 0, rtp_bytes = 0, rtp_expected_packets = 0, rtp_lost_packets = 0, rtp_seq_gaps = 0,
           rtp_timestamp_gaps = 0;
  int64_t rtp_seq_cycles = 0;
  uint64_t rtp_late_events = 0, rtp_reset_events = 0, rtp_max_late_us = 0;
  uint64_t live_cache_reprimes = 0;
  uint64_t unused_pacing_counters[5] = {0, 0, 0, 0, 0};  // never written by any part of the program
  uint64_t sent_frames = 0, sent_low_energy_packets = 0, sent_small_packets = 0;
  double last_sent_source_rms = 0.0, last_sent_source_peak = 0.0;
  double volume_db = -20.0;
  uint64_t unused_counters[2] = {0, 0};  // never written by any part of the program
  double jitter_ms = 0.0;
  double last_abs_d_ms = 0.0;
  uint64_t alac_encoded_packets = 0, alac_small_packets = 0, pcm_ingress_frames = 0, pcm_queued_blocks = 0,
           pcm_rejected_blocks = 0;
  uint64_t send_queue_depth = 0, pcm_queue_depth = 0, homepod_queue_blocks = 0, homepod_queue_frames = 0,
           homepod_translated_frames = 0, homepod_overwritten_frames = 0, homepod_translator_blocks = 0;
  bool translator_running = false, first_udp_send_ok = false, sender_thread_running = false,
       audio_worker_running = false, audio_worker_exception = false;
  std::string audio_worker_exception_detail;
  uint64_t ddr_cache_frames = 0, ddr_target_frames = 0;
  uint64_t ddr_error_frames = 0;  // holds the signed difference cache - target
  double ddr_ratio = 1.0, ddr_ratio_target = 1.0;
  uint64_t ddr_underflow_packets = 0, ddr_continuity_packets = 0, ddr_overwritten_frames = 0;
  uint32_t ddr_target_ms = 0, ddr_low_streak = 0, ddr_critical_streak = 0;
  bool receiver_pll_period_slew_enabled = false, receiver_pll_locked = false;
  uint64_t receiver_pll_samples = 0, receiver_pll_accepted = 0, receiver_pll_rejected = 0;
  double receiver_pll_raw_ppm = 0.0, receiver_pll_filtered_ppm = 0.0;
  double receiver_pll_applied_ppm = 0.0, receiver_pll_corrected_packet_ms = 0.0;
  uint64_t receiver_pll_last_sample_age_ms = 0;
  bool wasapi_governor_enabled = false, governor_graph_owned = false;
  int32_t governor_decision_action = 0;
  uint64_t governor_trim_frames = 0, governor_target_frames = 0, governor_soft_high_frames = 0,
           governor_hard_high_frames = 0, governor_emergency_high_frames = 0, wasapi_trimmed_frames = 0,
           wasapi_trim_events = 0, wasapi_emergency_rebase_events = 0;
  std::string governor_cache_action = "observe";  // the governor's last trim's reason, or that it held back
  bool experiment30_enabled = false, experiment30_failed = false, experiment30_draining = false;
  uint64_t source_ddr_frames = 0, inflight_frames = 0, committed_source_frames = 0, packet_spsc_frames = 0,
           total_graph_frames = 0;
  uint32_t low_water_state = 0;
  uint64_t low_water_events = 0, refill_boost_entries = 0, critical_guard_entries = 0,
           packet_queue_empty_events = 0;
  uint64_t min_playable_reserve_packets = 0, max_refill_duration_us = 0, elapsed_sec = 0;
  bool survival_pass = false, survival_ever_passed = false, failed_after_survival = false,
       producer_stop_requested = false;
};

[[nodiscard]] StreamHandleSnapshot init_stream_handle_snapshot();
StreamHandleSnapshot& assign_stream_handle_snapshot(StreamHandleSnapshot& destination,
                                                    const StreamHandleSnapshot& source);
[[nodiscard]] StreamHandleSnapshot snapshot_stream_handle(StreamHandle& handle);
