/*
 * Turns running counters into what happened since a baseline and writes that as one-line health
 * reports. format_master_clock_graph_health gathers the inputs of one tick and hands them to
 * build_master_clock_graph_health, which fills a HealthWindow and returns the first line; that
 * window then feeds format_audio_render_health, and an accumulated one feeds
 * format_render_health_5s. The baseline comes from make_health_baseline and has to be older than
 * the snapshot it is compared with. Gathering also empties the reservoir's level sums, so it
 * belongs once in each tick. The lines are returned, not logged.
 */
#include "playback/health/health_lines.h"

#include <chrono>
#include <cmath>
#include <iomanip>
#include <mutex>
#include <sstream>

#include "core/env.h"
#include "core/text.h"
#include "fsm/low_water.h"
#include "fsm/machine_pattern.h"
#include "platform/perf_counter.h"

namespace {

// Converts a queue depth counted in packets to frames: a depth of 10 stands for 3520 frames.
constexpr uint64_t kPacketFrames = 352;
// 352 frames at 44100 Hz last about 7981.9 us, so a packet has to be late by more than roughly its
// own length to pass this threshold.
constexpr uint64_t kPacingGlitchThresholdUs = 7982;

// A counter that went backwards gives 0. Plain unsigned subtraction would wrap: 5 after 9 would
// read as a number close to 2^64.
uint64_t delta(uint64_t current, uint64_t previous) { return current > previous ? current - previous : 0; }

// Deltas that also set the window's reset bit when the counter went backwards.
struct DeltaTaker {
  // A reference into the window being filled, which is why the const call operator can still set
  // bits. The window has to outlive the taker, and clearing it later would lose the bits already
  // set.
  uint32_t& mask;
  uint64_t operator()(uint64_t current, uint64_t previous, uint32_t bit) const {
    // An unchanged counter is not a reset: 9 after 9 gives 0 with no bit set, while 5 after 9
    // gives 0 and sets the bit.
    if (current < previous) mask |= bit;
    return delta(current, previous);
  }
};

// Falls back to the ingress count while the translator has counted nothing. Baseline and tick both
// go through here, so both sides of the egress delta are chosen by the same rule.
uint64_t egress_frames_of(const StreamHandleSnapshot& s) {
  return s.homepod_translated_frames != 0 ? s.homepod_translated_frames : s.pcm_ingress_frames;
}

// " key=value" pairs with the stream's current number format.
struct KeyLine {
  // Number format set on this stream sticks until the next general() or fixed() call, so the order
  // of calls decides how the floating-point values after them print. Integers are not affected.
  std::ostringstream out;
  explicit KeyLine(const char* tag) { out << tag; }
  template <typename T>
  KeyLine& operator()(const char* key, const T& value) {
    out << ' ' << key << '=' << value;
    return *this;
  }
  // Goes through bool_text because the stream would by default write a bool as 1 or 0.
  KeyLine& flag(const char* key, bool value) { return (*this)(key, bool_text(value)); }
  // For text that already is a whole key=value pair; just the leading space is added.
  KeyLine& fixed_text(const char* text) {
    out << ' ' << text;
    return *this;
  }
  // Digits here are significant digits: with 4, -12.3456 prints as -12.35. defaultfloat is needed
  // because an earlier fixed() would otherwise stay in force and turn them into decimals.
  KeyLine& general(int digits) {
    out << std::defaultfloat << std::setprecision(digits);
    return *this;
  }
  // Digits here count after the point: with 6, 0.5 prints as 0.500000.
  KeyLine& fixed(int decimals) {
    out << std::fixed << std::setprecision(decimals);
    return *this;
  }
};

// Names the step that would follow the current profile, as text for the health line. Values other
// than 0 and 1 share the last answer, negative ones included.
const char* adaptive_latency_target(int32_t profile) {
  if (profile == 0) return "Monitoring_60ms";
  if (profile == 1) return "MusicStreaming_2000ms";
  return "already_max_or_manual_music_streaming";
}

// Reduces one tick's level sums to figures: four samples with a square sum of 0.04 give an RMS of
// sqrt(0.04 / 4) = 0.1. The sample, clip and NaN counts are stored even when there is nothing to
// average.
void fill_source_level(HealthWindow& w, const ReservoirLevelSums& level) {
  const uint64_t n = level.samples;
  w.source_energy_samples_1s = n;
  w.source_clip_samples_1s = level.clip_samples;
  w.source_nan_samples_1s = level.non_finite_samples;
  // Without samples both the mean and the clip ratio would divide by zero. RMS, peak, ratio and
  // the low-energy flag then stay as the window came in, so an empty second is not marked as a
  // quiet one here.
  if (n == 0) return;
  w.source_rms_1s = std::sqrt(level.sum_squares / static_cast<double>(n));
  w.source_peak_1s = level.peak;
  w.source_clip_ratio_1s = static_cast<double>(level.clip_samples) / static_cast<double>(n);
  // Both limits have to be undercut. A short click with a peak of 0.01 in near silence keeps the
  // flag off although the RMS stays below 0.0008.
  w.source_low_energy_1s = w.source_rms_1s < 0.0008 && w.source_peak_1s < 0.003;
}

// Copies the values of the moment from the snapshot, not differences to the baseline. A total such
// as ddr_underflow_packets therefore keeps its whole count in the window.
void fill_stream_copies(HealthWindow& w, const StreamHandleSnapshot& s) {
  w.rtp_max_late_us = s.rtp_max_late_us;
  w.rtp_egress_source_rms_last = s.last_sent_source_rms;
  w.rtp_egress_source_peak_last = s.last_sent_source_peak;
  w.pcm_effective_gain_db = s.volume_db;
  w.hanoi_core_frames = s.send_queue_depth * kPacketFrames;
  w.homepod_queue_depth = s.homepod_queue_blocks;
  w.homepod_queue_frames = s.homepod_queue_frames;
  w.homepod_translated_frames = s.homepod_translated_frames;
  w.homepod_overwritten_frames = s.homepod_overwritten_frames;
  w.homepod_translator_blocks = s.homepod_translator_blocks;
  w.homepod_translator_running = s.translator_running;
  w.ddr_cache_frames = s.ddr_cache_frames;
  w.ddr_target_frames = s.ddr_target_frames;
  w.ddr_error_frames = static_cast<int64_t>(s.ddr_error_frames);
  w.ddr_ratio = s.ddr_ratio;
  w.ddr_ratio_target = s.ddr_ratio_target;
  w.ddr_underflow_packets = s.ddr_underflow_packets;
  w.ddr_continuity_packets = s.ddr_continuity_packets;
  w.ddr_target_ms = s.ddr_target_ms;
  w.ddr_low_streak = s.ddr_low_streak;
  w.ddr_critical_streak = s.ddr_critical_streak;
  w.receiver_pll_enabled = s.receiver_pll_period_slew_enabled;
  w.receiver_pll_locked = s.receiver_pll_locked;
  w.receiver_pll_samples = s.receiver_pll_samples;
  w.receiver_pll_accepted = s.receiver_pll_accepted;
  w.receiver_pll_rejected = s.receiver_pll_rejected;
  w.receiver_pll_raw_ppm = s.receiver_pll_raw_ppm;
  w.receiver_pll_filtered_ppm = s.receiver_pll_filtered_ppm;
  w.receiver_pll_applied_ppm = s.receiver_pll_applied_ppm;
  w.receiver_pll_corrected_packet_ms = s.receiver_pll_corrected_packet_ms;
  w.receiver_pll_last_sample_age_ms = s.receiver_pll_last_sample_age_ms;
}

}  // namespace

// The first match wins, so the order of the tests is the ranking of the causes, and just one cause
// is reported. Three PT85 requests with one missed packet give degraded_rtx_unfulfilled; the same
// requests with none missed give degraded_rtx.
std::string classify_graph_health(uint64_t pt85_delta, uint64_t missed_delta, uint64_t feedback_fail_delta,
                                  uint64_t fail_streak, uint64_t late_delta, uint64_t seq_gap_delta,
                                  uint64_t timestamp_gap_delta, bool recovering, bool reservoir_low,
                                  bool reservoir_critical) {
  if (recovering) return "recovering";
  // Either is enough: the streak catches a failure run still open from an earlier window, the
  // delta a failure in this window that a success has since ended.
  if (fail_streak != 0 || feedback_fail_delta != 0) return "degraded_control";
  if (missed_delta != 0) return "degraded_rtx_unfulfilled";
  if (pt85_delta != 0) return "degraded_rtx";
  if (seq_gap_delta != 0 || timestamp_gap_delta != 0) return "degraded_rtp_gap";
  if (late_delta != 0) return "degraded_local_pacing";
  // Critical is tested ahead of low, so a caller that sets both flags gets the graver name.
  if (reservoir_critical) return "degraded_reservoir_critical";
  if (reservoir_low) return "degraded_reservoir";
  return "healthy";
}

// Reading has a side effect: the level sums are cleared for the next tick. A second caller within
// the same second would split its samples between the two.
ReservoirTickFigures take_reservoir_tick_figures(SourceReservoir& reservoir) {
  ReservoirTickFigures figures;
  figures.correction_switch = env_flag("ZEVADEZ_ENABLE_GENTLE_PLL_SAMPLE_SURGERY");
  {
    // Plan and correction are copied under one lock, so the pair belongs to the same moment.
    std::lock_guard<std::mutex> lock(reservoir.mutex);
    figures.plan = reservoir.plan;
    figures.correction_ppm = reservoir.correction_ppm;
  }
  {
    // A second lock for the level sums: every second's statistics are read once.
    std::lock_guard<std::mutex> lock(reservoir.mutex);
    // Copy and clear share one lock. Were it released between them, samples added by another
    // thread in the gap would be wiped without having been reported.
    figures.level = reservoir.level;
    reservoir.level = ReservoirLevelSums{};
  }
  // Atomic loads outside the lock: these three may be slightly newer than the plan and the sums
  // copied above.
  figures.producer_done = reservoir.producer_done.load();
  figures.correction_inserted_frames = reservoir.inserted_frames.load();
  figures.correction_dropped_frames = reservoir.dropped_frames.load();
  return figures;
}

// Freezes the counters a later tick is measured against. The frame, block and heartbeat counts get
// members of their own beside the full snapshot, and build_master_clock_graph_health compares with
// those; the egress count is already the result of the translated-or-ingress choice.
HealthBaseline make_health_baseline(const StreamHandleSnapshot& stream, const RtxCacheStats& rtx,
                                    const HeartbeatCounts& heartbeat) {
  HealthBaseline b;
  b.snapshot = stream;
  b.rtx = rtx;
  b.ingress_frames = stream.pcm_ingress_frames;
  b.egress_frames = egress_frames_of(stream);
  b.submitted_blocks = stream.pcm_queued_blocks;
  b.rejected_blocks = stream.pcm_rejected_blocks;
  b.attempts = heartbeat.attempts;
  b.ok = heartbeat.ok;
  b.fail = heartbeat.fail;
  return b;
}

// Yields a monotonic time in 100 ns units, for the qpc_100ns field. It is a count from the clock's
// own start, not a date.
int64_t health_clock_100ns() {
  const int64_t count = perf_counter_now();
  const int64_t frequency = perf_counter_frequency();
  // A frequency of 0 would divide by zero below, so an unusable counter falls back to
  // steady_clock, whose nanoseconds divided by 100 give the same unit.
  if (frequency <= 0 || count < 0) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           100;
  }
  // Whole seconds and remainder are scaled apart, because count * 10'000'000 would overflow 64
  // bits after about 25.6 hours at 10 MHz. With count 25 and frequency 10: the remainder 5 gives
  // 5'000'000, the 2 seconds give 20'000'000, together 2.5 seconds.
  return (count % frequency) * 10'000'000 / frequency + (count / frequency) * 10'000'000;
}

// Works from its arguments alone, without locks or clock reads, so equal inputs give an equal line
// and window. The window is filled first and the text written from it afterwards; figures that
// just the line needs stay in locals.
std::string build_master_clock_graph_health(const HealthTickInputs& in, const HealthBaseline& base,
                                            HealthWindow& w) {
  const StreamHandleSnapshot& s = in.stream;
  const StreamHandleSnapshot& b = base.snapshot;
  const RtxCacheStats& r = in.rtx;
  const RtxCacheStats& rb = base.rtx;
  const ProfileCacheTarget& plan = in.reservoir.plan;
  // Wiped before the taker binds to reset_mask: values of the tick before must not leak in, and
  // wiping later would drop the reset bits.
  w = HealthWindow{};
  const DeltaTaker take{w.reset_mask};

  // The last argument is the counter's bit in reset_mask. RTP packets and bytes both falling back
  // give 4 | 8 = 12; bit 64 is shared by several counters, so it does not tell which of them it
  // was.
  w.rtp_packets_delta = take(s.rtp_packets, b.rtp_packets, 4);
  w.rtp_expected_delta = take(s.rtp_expected_packets, b.rtp_expected_packets, 32);
  w.rtp_bytes_delta = take(s.rtp_bytes, b.rtp_bytes, 8);
  // Uses plain delta, so late events that fall back read as 0 without marking the window as reset.
  // The rejected blocks, heartbeat attempts and failures, and PT85 counts below are treated the
  // same way.
  w.rtp_late_events_delta = delta(s.rtp_late_events, b.rtp_late_events);
  w.ingress_frames_delta = take(s.pcm_ingress_frames, base.ingress_frames, 1);
  w.egress_frames_delta = take(egress_frames_of(s), base.egress_frames, 64);
  w.submitted_blocks_delta = take(s.pcm_queued_blocks, base.submitted_blocks, 64);
  const uint64_t rejected_blocks_delta = delta(s.pcm_rejected_blocks, base.rejected_blocks);
  w.alac_packets_delta = take(s.alac_encoded_packets, b.alac_encoded_packets, 2);
  w.alac_small_delta = take(s.alac_small_packets, b.alac_small_packets, 64);
  w.rtp_egress_frames_delta = take(s.sent_frames, b.sent_frames, 64);
  w.rtp_egress_low_energy_delta = take(s.sent_low_energy_packets, b.sent_low_energy_packets, 64);
  w.rtp_egress_small_delta = take(s.sent_small_packets, b.sent_small_packets, 64);
  const uint64_t attempt_delta = delta(in.heartbeat.attempts, base.attempts);
  w.feedback_ok_delta = take(in.heartbeat.ok, base.ok, 16);
  w.feedback_fail_delta = delta(in.heartbeat.fail, base.fail);
  w.pt85_delta = delta(r.pt85_requests, rb.pt85_requests);
  w.pt85_missed_delta = delta(r.pt85_missed_packets, rb.pt85_missed_packets);
  // Has to come after the last take() above; a counter taken below this point could set its bit
  // without the flag showing it.
  w.counter_reset = w.reset_mask != 0;
  // The raw readings stay beside the deltas, so a reader of the window can see the two values
  // behind a zero or a reset.
  w.previous_pcm_frames = base.ingress_frames;
  w.current_pcm_frames = s.pcm_ingress_frames;
  w.previous_rtp_packets = b.rtp_packets;
  w.current_rtp_packets = s.rtp_packets;
  w.previous_rtp_bytes = b.rtp_bytes;
  w.current_rtp_bytes = s.rtp_bytes;
  w.previous_alac_packets = b.alac_encoded_packets;
  w.current_alac_packets = s.alac_encoded_packets;
  const uint64_t seq_gap_delta = delta(s.rtp_seq_gaps, b.rtp_seq_gaps);
  const uint64_t timestamp_gap_delta = delta(s.rtp_timestamp_gaps, b.rtp_timestamp_gaps);
  const uint64_t reset_events_delta = delta(s.rtp_reset_events, b.rtp_reset_events);

  // Has to run before pacing_glitch is worked out, which reads the rtp_max_late_us copied here.
  fill_stream_copies(w, s);
  fill_source_level(w, in.reservoir.level);
  w.hanoi_target_frames = plan.cache_frames;
  w.hanoi_low_watermark_frames = plan.half_frames;
  w.hanoi_critical_low_frames = plan.quarter_frames;
  w.hanoi_cache_ms = plan.target_ms;
  w.hanoi_recovery_active = in.reservoir.recovery_active;
  // The maximum is copied from the snapshot and is not a difference, so a late event within this
  // window is asked for as well. One late event with a maximum of 9000 us is a glitch; 9000
  // without an event is not, nor is exactly 7982.
  w.pacing_glitch = w.rtp_late_events_delta != 0 && w.rtp_max_late_us > kPacingGlitchThresholdUs;
  w.pcm_clip_risk = w.pcm_post_gain_clip_delta != 0 || w.pcm_gain_clamp_delta != 0 || w.pcm_nonfinite_delta != 0;
  // Compares for equality rather than testing the delta for 0, because a counter that went
  // backwards also has a delta of 0 but has not stood still. Before the first RTP packet a silent
  // source does not count as starved.
  w.source_starved = s.pcm_ingress_frames == base.ingress_frames && s.rtp_packets != 0;
  // The reverse case: frames came in while the RTP packet count stood still. If both stood still
  // this stays false.
  w.rtp_starved = s.rtp_packets == b.rtp_packets && s.pcm_ingress_frames > base.ingress_frames;
  w.transport_flowing = w.rtp_packets_delta > 0 && w.alac_packets_delta > 0 && !w.rtp_starved;
  w.render_risk = w.pcm_clip_risk || w.pacing_glitch;
  w.graph_state = in.recovery_requested ? "recovering" : "single_authorized_rtp_media_fifo";
  // Both reservoir arguments are false, so the reservoir states cannot appear as network_state
  // here; the line's own reservoir flags are written as false too.
  w.network_state = classify_graph_health(w.pt85_delta, w.pt85_missed_delta, w.feedback_fail_delta,
                                          in.heartbeat.fail_streak, w.rtp_late_events_delta, seq_gap_delta,
                                          timestamp_gap_delta, in.recovery_requested, false, false);
  // Looks at the open streak alone. A failure followed by a success in the same window gives
  // control_state healthy while network_state still reads degraded_control.
  const char* control_state = in.recovery_requested           ? "recovering"
                              : in.heartbeat.fail_streak != 0 ? "degraded"
                                                              : "healthy";
  // Requests or misses in this window ask for more latency, except on profile 2. The result goes
  // into the line and changes nothing here.
  const bool adaptive_raise = (w.pt85_delta > 0 || w.pt85_missed_delta > 0) && plan.profile != 2;

  KeyLine line("zeVAdez MASTER_CLOCK_GRAPH_HEALTH_1S:");
  line("session_id", in.session_id).fixed_text("master=rtp_44100")("source", in.source_name)(
      "profile", quoted(latency_profile_name(in.profile)))("qpc_100ns", in.qpc_100ns);
  line("rtp_packets_delta", w.rtp_packets_delta)("rtp_expected_delta", w.rtp_expected_delta)(
      "rtp_bytes_delta", w.rtp_bytes_delta)("seq_gap_delta", seq_gap_delta)("timestamp_gap_delta",
                                                                           timestamp_gap_delta)(
      "rtp_late_events_delta", w.rtp_late_events_delta)("rtp_reset_events_delta", reset_events_delta)(
      "rtp_max_late_us", w.rtp_max_late_us);
  line.flag("pacing_glitch_probe", w.pacing_glitch)("pacing_glitch_threshold_us", kPacingGlitchThresholdUs);
  line.fixed_text("receiver_feedback_pll=observe_only_by_default");
  line.flag("receiver_pll_period_slew_enabled", s.receiver_pll_period_slew_enabled)
      .flag("receiver_pll_locked", s.receiver_pll_locked);
  // The applied ppm gets six significant digits and the packet length nine, so that tiny
  // corrections show: 352 frames at 44100 Hz print as 7.98185941 ms, and a change of 1 ppm moves
  // the sixth decimal.
  line.general(6)("receiver_pll_applied_ppm", s.receiver_pll_applied_ppm);
  line.general(9)("corrected_packet_ms", s.receiver_pll_corrected_packet_ms);
  line.fixed(6)("jitter_ms", s.jitter_ms)("last_abs_d_ms", s.last_abs_d_ms);
  line("ingress_frames_delta", w.ingress_frames_delta)("egress_frames_delta", w.egress_frames_delta)(
      "submitted_blocks_delta", w.submitted_blocks_delta)("rejected_blocks_delta", rejected_blocks_delta)(
      "adaptive_frames", 0);
  // An empty tier label is replaced, since a key with nothing after the equals sign would break
  // the key=value form.
  line("hanoi_core_frames", w.hanoi_core_frames)("hanoi_target_frames", w.hanoi_target_frames)(
      "hanoi_cache_ms", w.hanoi_cache_ms)("hanoi_cache_label", plan.tier_label.empty() ? "unknown" : plan.tier_label);
  line.flag("hanoi_cache_hard_recovery_allowed", in.reservoir.hard_recovery_allowed)(
      "hanoi_low_watermark_frames", w.hanoi_low_watermark_frames)("hanoi_critical_low_frames",
                                                                  w.hanoi_critical_low_frames);
  line.flag("hanoi_recovery_active", w.hanoi_recovery_active)("hanoi_recovery_entries",
                                                               in.reservoir.recovery_entries);
  // Literal text, not read from the reservoir; a change of capacity elsewhere would not show up
  // here.
  line.fixed_text("hanoi_capacity_seconds=8");
  line("send_queue_depth", s.send_queue_depth)("pcm_queue_depth", s.pcm_queue_depth);
  line.flag("beta1a5_experiment30_enabled", s.experiment30_enabled)
      .flag("beta1a5_experiment30_failed", s.experiment30_failed)
      .flag("beta1a5_experiment30_draining", s.experiment30_draining)("beta1a5_source_ddr_frames",
                                                                      s.source_ddr_frames)(
          "beta1a5_inflight_frames", s.inflight_frames)("beta1a5_committed_source_frames",
                                                        s.committed_source_frames)(
          "beta1a5_packet_spsc_frames", s.packet_spsc_frames)("beta1a5_total_graph_frames", s.total_graph_frames);
  // The snapshot holds the state as a plain value, so it is cast back to the enum to get its name.
  line("beta1a5_low_water_state", low_water_state_name(static_cast<LowWaterState>(s.low_water_state)));
  line("beta1a5_low_water_events", s.low_water_events)("beta1a5_refill_boost_entries", s.refill_boost_entries)(
      "beta1a5_critical_guard_entries", s.critical_guard_entries)("beta1a5_packet_queue_empty_events",
                                                                  s.packet_queue_empty_events)(
      "beta1a5_min_playable_reserve_packets", s.min_playable_reserve_packets)("beta1a5_max_refill_duration_us",
                                                                              s.max_refill_duration_us)(
      "beta1a5_elapsed_sec", s.elapsed_sec);
  line.fixed_text("beta1a5_survival_target_sec=360");
  line.flag("beta1a5_survival_pass", s.survival_pass)
      .flag("beta1a5_survival_ever_passed", s.survival_ever_passed)
      .flag("beta1a5_failed_after_survival", s.failed_after_survival)
      .flag("beta1a5_producer_stop_requested", s.producer_stop_requested);
  line("ddr_cache_frames", s.ddr_cache_frames)("ddr_target_frames", s.ddr_target_frames)("ddr_target_ms",
                                                                                          s.ddr_target_ms);
  // A ratio close to 1 needs the decimals: 1.0000123 is 12.3 ppm, which six significant digits
  // would print as 1.00001. This format stays in force to the end of the line, so source_rms_1s
  // below also prints with seven decimals.
  line.fixed(7)("ddr_ratio", s.ddr_ratio)("ddr_ratio_target", s.ddr_ratio_target);
  line("ddr_underflow_packets", s.ddr_underflow_packets)("ddr_continuity_packets", s.ddr_continuity_packets)(
      "live_cache_reprimes", s.live_cache_reprimes);
  line("alac_packets_delta", w.alac_packets_delta)("alac_small_delta", w.alac_small_delta);
  line("feedback_attempt_delta", attempt_delta)("feedback_ok_delta", w.feedback_ok_delta)(
      "feedback_fail_delta", w.feedback_fail_delta)("feedback_fail_streak", in.heartbeat.fail_streak);
  // These differences are worked out in place because just this line uses them; of this group the
  // window keeps the requests and the misses. Each one is clamped at 0 on its own.
  line("pt85_delta", w.pt85_delta)("pt85_requested_delta",
                                   delta(r.pt85_requested_packets, rb.pt85_requested_packets))(
      "pt85_fulfilled_delta", delta(r.pt85_fulfilled_packets, rb.pt85_fulfilled_packets))(
      "pt85_missed_delta", w.pt85_missed_delta)("pt85_rejected_delta", delta(r.pt85_rejected, rb.pt85_rejected))(
      "pt86_replies_sent_delta", delta(r.pt86_replies_sent, rb.pt86_replies_sent))(
      "pt86_send_fail_delta", delta(r.pt86_send_failures, rb.pt86_send_failures))(
      "pt85_cache_mismatch_delta", delta(r.pt85_cache_mismatches, rb.pt85_cache_mismatches))(
      "pt85_peer_mismatch_accepted_delta", delta(r.pt85_peer_mismatch_accepted, rb.pt85_peer_mismatch_accepted))(
      "rtx_cache_hit_delta", delta(r.cache_hits, rb.cache_hits))("rtx_cache_miss_delta",
                                                                 delta(r.cache_misses, rb.cache_misses));
  // Values as they stand now, without a baseline, unlike the deltas around them.
  line("pt85_burst_max", r.pt85_burst_max)("rtx_cache_depth", r.depth)("rtx_cache_capacity", r.capacity);
  line("network_state", w.network_state)("control_state", control_state)("graph_state", w.graph_state);
  // The next cache step is chosen by the plan's target: 20 ms gives 60, while 60 ms and everything
  // above it gives 2000. It is written whether or not a raise is requested.
  line.flag("adaptive_latency_raise_requested", adaptive_raise)("adaptive_latency_target",
                                                                adaptive_latency_target(plan.profile))(
      "brel_style_next_cache_ms", plan.target_ms < 60 ? 60 : 2000)("active_governor_profile",
                                                                   quoted(latency_profile_name(plan.profile)));
  line.flag("first_udp_send_ok", s.first_udp_send_ok)
      .flag("sender_thread_running", s.sender_thread_running)
      .flag("audio_worker_running", s.audio_worker_running)
      .flag("producer_done", in.reservoir.producer_done)
      .flag("reservoir_low", false)
      .flag("reservoir_critical", false)
      .flag("source_starved", w.source_starved);
  line("source_rms_1s", w.source_rms_1s)("source_peak_1s", w.source_peak_1s);
  line.flag("source_low_energy_1s", w.source_low_energy_1s)("source_energy_samples_1s",
                                                            w.source_energy_samples_1s)
      .flag("rtp_starved", w.rtp_starved);
  // A correction of either sign counts as active; exactly 0 is off. The inserted and dropped
  // frames are totals, not amounts for this second.
  line.flag("gentle_pll_active", in.reservoir.correction_ppm != 0)("gentle_pll_ppm", in.reservoir.correction_ppm)(
      "gentle_pll_inserted_frames", in.reservoir.correction_inserted_frames)(
      "gentle_pll_dropped_frames", in.reservoir.correction_dropped_frames)
      .flag("gentle_pll_sample_surgery_enabled", in.reservoir.correction_switch);
  // This text and the next are constant statements written in each line. They are not the outcome
  // of a check made here.
  line.fixed_text("gentle_pll_policy=no_pop_default_no_audible_sample_edits_opt_in_silence_gated");
  line.fixed_text("rtp_invariants=timestamp_plus_352_header_seq_timestamp_ssrc_stable");
  return line.out.str();
}

// Collects the live figures and leaves the reckoning to build_master_clock_graph_health. The
// snapshots are taken one after the other, so counters from different sources can be a moment
// apart. What the caller's window held before is overwritten.
std::string format_master_clock_graph_health(uint64_t session_id, const std::string& source_name, int32_t profile,
                                             StreamHandle& stream, SourceReservoir& reservoir,
                                             const HealthBaseline& baseline, const HeartbeatCounts& heartbeat,
                                             bool recovery_requested, HealthWindow& window) {
  HealthTickInputs inputs;
  inputs.session_id = session_id;
  inputs.source_name = source_name;
  inputs.profile = profile;
  inputs.stream = snapshot_stream_handle(stream);
  inputs.rtx = snapshot_rtx_cache_stats();
  inputs.heartbeat = heartbeat;
  inputs.recovery_requested = recovery_requested;
  // Empties the level sums as it reads them, so this call ends the second for the source
  // statistics even if the line is thrown away.
  inputs.reservoir = take_reservoir_tick_figures(reservoir);
  // Read after the figures, so the time in the line is not earlier than the values it goes with.
  inputs.qpc_100ns = health_clock_100ns();
  return build_master_clock_graph_health(inputs, baseline, window);
}

// Writes a window that is already filled and derives nothing anew. The three streaks count across
// ticks, which a single window cannot do, so the caller brings them in. The reservoir flags come
// from the window here, so they can be set between the two lines of a tick.
std::string format_audio_render_health(uint64_t session_id, const HealthWindow& w, uint64_t reservoir_low_streak,
                                       uint64_t reservoir_critical_streak, uint64_t render_risk_streak,
                                       const std::optional<std::string>& action) {
  KeyLine line("zeVAdez AUDIO_RENDER_HEALTH_1S:");
  line.general(7);
  line("session_id", session_id)
      .flag("transport_flowing", w.transport_flowing)
      .flag("render_risk", w.render_risk)("render_risk_streak", render_risk_streak)(
          "rtp_packets_delta", w.rtp_packets_delta)("rtp_expected_delta", w.rtp_expected_delta)(
          "rtp_bytes_delta", w.rtp_bytes_delta)("rtp_late_events_delta", w.rtp_late_events_delta)(
          "rtp_max_late_us", w.rtp_max_late_us)
      .flag("pacing_glitch", w.pacing_glitch)("ingress_frames_delta", w.ingress_frames_delta)(
          "egress_frames_delta", w.egress_frames_delta)("submitted_blocks_delta", w.submitted_blocks_delta)(
          "alac_packets_delta", w.alac_packets_delta)("alac_small_delta", w.alac_small_delta)(
          "rtp_egress_frames_delta", w.rtp_egress_frames_delta)("rtp_egress_low_energy_delta",
                                                                w.rtp_egress_low_energy_delta)(
          "rtp_egress_small_delta", w.rtp_egress_small_delta)("rtp_egress_source_rms_last",
                                                              w.rtp_egress_source_rms_last)(
          "rtp_egress_source_peak_last", w.rtp_egress_source_peak_last)("source_rms_1s", w.source_rms_1s)(
          "source_peak_1s", w.source_peak_1s)
      .flag("source_low_energy_1s", w.source_low_energy_1s)("source_energy_samples_1s",
                                                             w.source_energy_samples_1s)(
          "source_clip_samples_1s", w.source_clip_samples_1s);
  // More digits for a ratio that is tiny when few samples clip: one in 88200 prints as
  // 1.13378685e-05.
  line.general(9)("source_clip_ratio_1s", w.source_clip_ratio_1s);
  line("source_nan_samples_1s", w.source_nan_samples_1s)("pcm_input_clip_delta", w.pcm_input_clip_delta)(
      "pcm_post_gain_clip_delta", w.pcm_post_gain_clip_delta)("pcm_gain_clamp_delta", w.pcm_gain_clamp_delta)(
      "pcm_nonfinite_delta", w.pcm_nonfinite_delta);
  // Four significant digits for the gain alone; the next statement has to go back to seven, or the
  // peaks and the DDR ratios after it would lose digits.
  line.general(4)("pcm_effective_gain_db", w.pcm_effective_gain_db);
  line.general(7)("pcm_last_input_peak", w.pcm_last_input_peak)("pcm_last_post_gain_peak",
                                                                 w.pcm_last_post_gain_peak)
      .flag("pcm_clip_risk", w.pcm_clip_risk)("hanoi_core_frames", w.hanoi_core_frames)(
          "hanoi_target_frames", w.hanoi_target_frames)("hanoi_cache_ms", w.hanoi_cache_ms)(
          "homepod_queue_depth", w.homepod_queue_depth)("homepod_queue_frames", w.homepod_queue_frames)(
          "homepod_translated_frames", w.homepod_translated_frames)("homepod_overwritten_frames",
                                                                    w.homepod_overwritten_frames)(
          "homepod_translator_blocks", w.homepod_translator_blocks)
      .flag("homepod_translator_running", w.homepod_translator_running)("ddr_cache_frames", w.ddr_cache_frames)(
          "ddr_target_frames", w.ddr_target_frames)("ddr_target_ms", w.ddr_target_ms)("ddr_error_frames",
                                                                                      w.ddr_error_frames)(
          "ddr_ratio", w.ddr_ratio)("ddr_ratio_target", w.ddr_ratio_target)("ddr_underflow_packets",
                                                                            w.ddr_underflow_packets)(
          "ddr_continuity_packets", w.ddr_continuity_packets)
      .flag("ddr_low", w.ddr_low)
      .flag("ddr_critical", w.ddr_critical)("ddr_low_streak", w.ddr_low_streak)("ddr_critical_streak",
                                                                                w.ddr_critical_streak)
      .flag("receiver_pll_enabled", w.receiver_pll_enabled)
      .flag("receiver_pll_locked", w.receiver_pll_locked)("receiver_pll_samples", w.receiver_pll_samples)(
          "receiver_pll_accepted", w.receiver_pll_accepted)("receiver_pll_rejected", w.receiver_pll_rejected);
  // Six digits for the ppm values, then nine for the packet length, as in the master clock line,
  // so the two can be compared.
  line.general(6)("receiver_pll_raw_ppm", w.receiver_pll_raw_ppm)("receiver_pll_filtered_ppm",
                                                                  w.receiver_pll_filtered_ppm)(
      "receiver_pll_applied_ppm", w.receiver_pll_applied_ppm);
  line.general(9)("receiver_pll_corrected_packet_ms", w.receiver_pll_corrected_packet_ms);
  // Without an action from the caller the line says observe, so the action key has a value in each
  // line.
  line("receiver_pll_last_sample_age_ms", w.receiver_pll_last_sample_age_ms)
      .flag("reservoir_low", w.reservoir_low)
      .flag("reservoir_critical", w.reservoir_critical)("reservoir_low_streak", reservoir_low_streak)(
          "reservoir_critical_streak", reservoir_critical_streak)
      .flag("hanoi_recovery_active", w.hanoi_recovery_active)("feedback_ok_delta", w.feedback_ok_delta)(
          "feedback_fail_delta", w.feedback_fail_delta)("pt85_delta", w.pt85_delta)("pt85_missed_delta",
                                                                                    w.pt85_missed_delta)(
          "network_state", w.network_state)("graph_state", w.graph_state)("action", action.value_or("observe"));
  return line.out.str();
}

// Joins three spans of time: acc holds sums and flags the caller gathered over several ticks,
// stream gives depths of the moment, and the UDP and PT85/PT86 figures are differences between two
// network snapshots. previous should therefore date from the line before, or those deltas cover
// another stretch than acc.
std::string format_render_health_5s(uint64_t session_id, uint64_t elapsed_seconds, const HealthWindow& acc,
                                    const StreamHandleSnapshot& stream, const NetworkShadowSnapshot& current,
                                    const NetworkShadowSnapshot& previous,
                                    const std::optional<std::string>& media_state, uint64_t idle_ms,
                                    uint64_t idle_park_seconds, bool idle_park_requested) {
  const NetworkShadowCounters& now = current.counters;
  const NetworkShadowCounters& before = previous.counters;
  // An absent media state prints as unknown and so also gives media_active false; the exact text
  // active is what turns that flag on.
  const std::string media = media_state.value_or("unknown");
  KeyLine line("duVUrav RC2A5_RENDER_HEALTH_5S:");
  line.general(7);
  // Error and feedback streaks, the error class and pt84_age_ms come from the current snapshot
  // alone, since a difference of them would say nothing. The ok, fail, PT85 and PT86 counts go
  // through delta, so a restarted counter shows 0 and not a huge number; counter_reset_detected
  // speaks for acc, not for these.
  line("session_id", session_id)("elapsed_s", elapsed_seconds)("media_state", media)
      .flag("media_active", media == "active")("media_idle_ms", idle_ms)("idle_park_seconds", idle_park_seconds)
      .flag("idle_park_requested", idle_park_requested)
      .flag("counter_reset_detected", acc.counter_reset)("pcm_frames_delta", acc.ingress_frames_delta)(
          "source_rms", acc.source_rms_1s)("source_peak", acc.source_peak_1s)
      .flag("source_low_energy", acc.source_low_energy_1s)("alac_packets_delta", acc.alac_packets_delta)(
          "rtp_packets_delta", acc.rtp_packets_delta)("rtp_bytes_delta", acc.rtp_bytes_delta)(
          "udp_ok_delta", delta(now.udp_ok, before.udp_ok))("udp_fail_delta", delta(now.udp_fail, before.udp_fail))(
          "udp_error_streak", now.udp_error_streak)("udp_error_class", socket_error_class_name(now.udp_error_class))(
          "feedback_fail_streak", now.feedback_fail_streak)("pt84_age_ms", current.pt84_age_ms)(
          "pt85_delta", delta(now.pt85_requested, before.pt85_requested))(
          "pt86_delta", delta(now.pt86_fulfilled, before.pt86_fulfilled))("packet_queue_depth",
                                                                          stream.pcm_queue_depth)(
          "homepod_queue_depth", stream.homepod_queue_blocks)("ddr_frames", stream.ddr_cache_frames)(
          "ddr_target_frames", stream.ddr_target_frames)("rtp_late_events_delta", acc.rtp_late_events_delta)
      .flag("pacing_glitch", acc.pacing_glitch)("shadow_state", network_shadow_state_name(current.state))
      .fixed_text("behavior_authority=false");
  return line.out.str();
}
