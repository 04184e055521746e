/*
 * Flattens the state of a running stream into plain values that can be read later without touching
 * the stream again. snapshot_stream_handle takes the handle's mutex and runs the copy steps one
 * after another on the same snapshot. The last step, copy_experiment30, reads the handle but also
 * sums and judges figures the earlier steps have already stored, so it has to stay last. Signed or
 * optional sources are mostly brought to a plain zero where they have no usable value.
 */
#include "pipeline/stream_handle_snapshot.h"

#include <cmath>

#include "core/clock.h"
#include "rtp/receiver_pll.h"

namespace {

// Whole seconds a run has to last before survival_pass can become true: six minutes.
constexpr uint64_t kSurvivalSeconds = 360;
// Each load yields one untorn value but sets no order between loads, so two of these figures need
// not stem from the same instant.
constexpr auto kRelaxed = std::memory_order_relaxed;

void copy_rtp(StreamHandleSnapshot& s, const StreamHandle& h) {
  const RtpPacketClockStats& c = h.packet_clock;
  s.rtp_packets = c.packets;
  s.rtp_bytes = c.bytes;
  s.rtp_expected_packets = c.expected;
  // The modelled loss is signed; cast directly, -2 would turn into 18446744073709551614, so
  // anything below zero reads as no loss.
  s.rtp_lost_packets = c.lost_model > 0 ? static_cast<uint64_t>(c.lost_model) : 0;
  s.rtp_seq_gaps = c.sequence_gap_count;
  s.rtp_timestamp_gaps = c.timestamp_gap_count;
  s.rtp_seq_cycles = c.cycles;
  s.rtp_late_events = h.rtp_pacing_late_events;
  s.rtp_reset_events = h.rtp_pacing_reset_events;
  s.rtp_max_late_us = h.rtp_pacing_max_late_us;
  s.live_cache_reprimes = h.live_cache_reprimes;
  s.sent_frames = h.sent_frames;
  s.sent_low_energy_packets = h.sent_low_energy_packets;
  s.sent_small_packets = h.sent_small_packets;
  // Already scaled by the sender, which divides by 32768: an RMS of 16384 arrives here as 0.5.
  s.last_sent_source_rms = h.last_source_rms;
  s.last_sent_source_peak = h.last_source_peak;
  // Gain to decibels: 0.5 gives about -6.02. Zero or less has no logarithm and reads as -999; the
  // 1e-12 floor keeps tiny positive gains at -240 or above.
  s.volume_db = h.volume_gain > 0.0f ? 20.0 * std::log10(std::max(static_cast<double>(h.volume_gain), 1e-12)) : -999.0;
  // Jitter is kept in clock ticks: 88.2 ticks at 44100 Hz are 2 ms. A clock rate of zero gives 0
  // instead of a division by zero.
  s.jitter_ms = c.clock_rate == 0 ? 0.0 : c.jitter * 1000.0 / c.clock_rate;
  s.last_abs_d_ms = c.last_abs_transit_diff_ms.value_or(0.0);
}

// The three sizes count packets or blocks, not frames. copy_experiment30 later turns
// send_queue_depth into frames.
void copy_queues(StreamHandleSnapshot& s, const StreamHandle& h) {
  s.alac_encoded_packets = h.alac_encoded_packets;
  s.alac_small_packets = h.alac_small_packets;
  s.pcm_ingress_frames = h.pcm_ingress_frames;
  s.pcm_queued_blocks = h.pcm_queued_blocks;
  s.pcm_rejected_blocks = h.pcm_rejected_blocks;
  s.send_queue_depth = h.packet_queue.size();
  s.pcm_queue_depth = h.pcm_queue.size();
  s.homepod_queue_blocks = h.homepod_queue.size();
  s.homepod_queue_frames = h.homepod_queue_frames;
  s.homepod_translated_frames = h.homepod_translated_frames;
  s.homepod_overwritten_frames = h.homepod_overwritten_frames;
  s.homepod_translator_blocks = h.homepod_translator_blocks;
  s.translator_running = h.translator_started;
  s.first_udp_send_ok = h.first_udp_send_ok;
  s.sender_thread_running = h.sender_started;
  s.audio_worker_running = h.audio_worker_started;
  s.audio_worker_exception = h.audio_worker_exception;
  s.audio_worker_exception_detail = h.audio_worker_exception_detail;
}

void copy_live_cache(StreamHandleSnapshot& s, const StreamHandle& h) {
  const LiveCachePublished& l = h.live;
  s.ddr_cache_frames = l.ddr_cache_frames.load(kRelaxed);
  s.ddr_target_frames = l.ddr_target_frames.load(kRelaxed);
  // A cache below its target wraps: -352 is stored as 18446744073709551264, and a reader has to
  // cast back to int64_t to get the sign.
  s.ddr_error_frames = static_cast<uint64_t>(l.ddr_error_frames.load(kRelaxed));
  // Ratios are published as integers in millionths, so 1000500 becomes 1.0005.
  s.ddr_ratio = static_cast<double>(l.ddr_ratio.load(kRelaxed)) / 1000000.0;
  s.ddr_ratio_target = static_cast<double>(l.ddr_ratio_target.load(kRelaxed)) / 1000000.0;
  s.ddr_underflow_packets = l.ddr_underflow_packets.load(kRelaxed);
  s.ddr_continuity_packets = l.ddr_continuity_packets.load(kRelaxed);
  s.ddr_overwritten_frames = l.ddr_overwritten_frames.load(kRelaxed);
  s.ddr_target_ms = l.ddr_target_ms.load(kRelaxed);
  s.ddr_low_streak = l.ddr_low_streak.load(kRelaxed);
  s.ddr_critical_streak = l.ddr_critical_streak.load(kRelaxed);
  s.wasapi_governor_enabled = h.wasapi_governor_enabled;
  s.governor_graph_owned = h.governor_graph_owned;
  s.governor_decision_action = h.governor.action.load(kRelaxed);
  s.governor_trim_frames = h.governor.trim_frames.load(kRelaxed);
  s.governor_target_frames = h.governor.target_frames.load(kRelaxed);
  s.governor_soft_high_frames = h.governor.soft_high_frames.load(kRelaxed);
  s.governor_hard_high_frames = h.governor.hard_high_frames.load(kRelaxed);
  s.governor_emergency_high_frames = h.governor.emergency_high_frames.load(kRelaxed);
  s.wasapi_trimmed_frames = l.wasapi_trimmed_frames.load(kRelaxed);
  s.wasapi_trim_events = l.wasapi_trim_events.load(kRelaxed);
  s.wasapi_emergency_rebase_events = l.wasapi_emergency_rebase_events.load(kRelaxed);
  s.governor_cache_action = l.governor_cache_action.load(kRelaxed);
}

// Takes no handle: the figures come from the observer that plan_send also asks for its ppm
// correction.
void copy_receiver_clock(StreamHandleSnapshot& s) {
  const ReceiverPllSnapshot p = snapshot_receiver_pll(receiver_pll_observer());
  s.receiver_pll_period_slew_enabled = p.period_slew_enabled;
  s.receiver_pll_locked = p.locked;
  s.receiver_pll_samples = p.samples;
  s.receiver_pll_accepted = p.accepted;
  s.receiver_pll_rejected = p.rejected;
  s.receiver_pll_raw_ppm = p.drift_ppm_raw;
  s.receiver_pll_filtered_ppm = p.drift_ppm_filtered;
  s.receiver_pll_applied_ppm = p.pll_ppm_applied;
  s.receiver_pll_corrected_packet_ms = p.corrected_packet_ms;
  s.receiver_pll_last_sample_age_ms = p.last_sample_age_ms > 0 ? static_cast<uint64_t>(p.last_sample_age_ms) : 0;
}

void copy_experiment30(StreamHandleSnapshot& s, const StreamHandle& h) {
  const Experiment30State& e = h.experiment30;
  s.experiment30_enabled = e.enabled;
  s.experiment30_failed = e.failed;
  s.experiment30_draining = e.draining;
  // Example: 3520 PCM, 704 cached and 352 homepod frames make 4576; 352 in flight raise the
  // committed sum to 4928; four queued packets add 1408, for a total of 6336.
  s.source_ddr_frames = h.pcm_queue_frames + s.ddr_cache_frames + h.homepod_queue_frames;
  s.inflight_frames = h.experiment30_inflight_frames;
  s.committed_source_frames = s.source_ddr_frames + s.inflight_frames;
  // Counts every queued packet as 352 frames, without looking at the packet's own frame count.
  s.packet_spsc_frames = s.send_queue_depth * 352;
  s.total_graph_frames = s.committed_source_frames + s.packet_spsc_frames;
  s.low_water_state = e.low_water_state;
  s.low_water_events = e.low_water_events;
  s.refill_boost_entries = e.refill_boost_entries;
  s.critical_guard_entries = e.critical_guard_entries;
  s.packet_queue_empty_events = e.packet_queue_empty_events;
  s.min_playable_reserve_packets =
      e.min_playable_reserve_packets < 0 ? 0 : static_cast<uint64_t>(e.min_playable_reserve_packets);
  s.max_refill_duration_us = e.max_refill_duration_us;
  const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(monotonic_us(), 0));
  // A start of 0 means no start time is set, and a clock behind the start would wrap the unsigned
  // subtraction; both give 0. The division truncates, so 359999999 us is still 359 s and does not
  // pass.
  s.elapsed_sec = (e.start_us == 0 || now < e.start_us) ? 0 : (now - e.start_us) / 1000000;
  // Judged afresh for each snapshot from the counters copied above: a single gap, pacing reset,
  // underflow or continuity packet fails it for as long as its counter is not zero.
  s.survival_pass = e.enabled && s.elapsed_sec >= kSurvivalSeconds && !e.failed && s.rtp_seq_gaps == 0 &&
                    s.rtp_timestamp_gaps == 0 && s.rtp_reset_events == 0 && s.ddr_underflow_packets == 0 &&
                    s.ddr_continuity_packets == 0 && !s.audio_worker_exception;
  // Combines the stored flag with this snapshot's verdict; the handle's own flag is not changed
  // here.
  s.survival_ever_passed = e.survival_ever_passed || s.survival_pass;
  s.failed_after_survival = e.failed_after_survival;
  s.producer_stop_requested = e.producer_stop_requested;
}

}  // namespace

StreamHandleSnapshot init_stream_handle_snapshot() { return StreamHandleSnapshot{}; }

StreamHandleSnapshot& assign_stream_handle_snapshot(StreamHandleSnapshot& destination,
                                                    const StreamHandleSnapshot& source) {
  destination = source;
  return destination;
}

// Takes a non-const handle because it locks the mutex, which is not recursive: a caller already
// holding it must not call this.
StreamHandleSnapshot snapshot_stream_handle(StreamHandle& h) {
  StreamHandleSnapshot s = init_stream_handle_snapshot();
  std::lock_guard<std::mutex> lock(h.mutex);
  copy_rtp(s, h);
  copy_queues(s, h);
  copy_live_cache(s, h);
  copy_receiver_clock(s);
  copy_experiment30(s, h);
  return s;
}
