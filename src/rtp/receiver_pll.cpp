/*
 * Estimates how fast the receiver's clock runs against the local steady clock, from the origin
 * timestamps in its timing requests and their arrival times. Each request gives a rate over the
 * interval since the previous one; it is range-checked, smoothed and, with the switch on, turned
 * into a bounded correction that moves in small steps. The observer's mutex guards its fields: the
 * entry points take it, while reject and accept_sample expect it to be held.
 */
#include "rtp/receiver_pll.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/env.h"
#include "core/text.h"
#include "core/wire_bytes.h"
#include "rtp/decimal_text.h"
#include "rtp/timing_reply.h"

namespace {

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool slew_switch_on() { return env_flag_exact(kReceiverPllSlewSwitch); }

void reject(ReceiverPllObserver& o, const char* action) {
  ++o.rejected;
  o.action = action;
}

void accept_sample(ReceiverPllObserver& o) {
  ++o.accepted;
  if (o.locked) {
    // The old value dominates: filtered 10 and raw 30 give 1.05 + 9.65 = 10.7.
    o.filtered_ppm = 0.035 * o.raw_ppm + 0.965 * o.filtered_ppm;
  } else {
    o.filtered_ppm = o.raw_ppm;
    // The first four accepted samples replace the filter value outright; the fourth sets the lock,
    // and smoothing starts with the fifth.
    if (o.accepted >= 4) o.locked = true;
  }
  if (!slew_switch_on()) {
    // Clearing the correction here means that a switch turned on later ramps up from zero again.
    o.applied_ppm = 0.0;
    o.action = "observe_only_nominal_rtp_clock_period_slew_disabled";
    return;
  }
  // The sign is opposite to the drift: a receiver running 20 ppm fast gives target -10 after the
  // clamp, which shortens the packet period. At 0.1 per accepted sample, getting there from 0
  // takes about 100 samples.
  double target = o.locked ? std::clamp(-o.filtered_ppm, -10.0, 10.0) : 0.0;
  double step = o.locked ? 0.1 : 0.0;
  if (target > o.applied_ppm + step) {
    o.applied_ppm += step;
  } else if (target < o.applied_ppm - step) {
    o.applied_ppm -= step;
  } else {
    o.applied_ppm = target;
  }
  o.action = o.locked ? "lab_period_slew" : "observe_until_lock";
}

}  // namespace

ReceiverPllObserver& receiver_pll_observer() {
  static ReceiverPllObserver g_receiver_pll_observer;
  return g_receiver_pll_observer;
}

void observe_timing_request_at(ReceiverPllObserver& o, std::span<const uint8_t> d, int64_t arrival_ns,
                               int64_t now_ns) {
  std::lock_guard<std::mutex> lock(o.mutex);
  if (!is_timing_request(d)) return reject(o, "reject_not_raop_timing_request");
  uint64_t ntp = get_be64(d, 24);
  if (ntp == 0) return reject(o, "reject_zero_receiver_origin_ntp");
  // Counted after the two format checks and before the seed, so accepted plus rejected need not
  // equal samples.
  ++o.samples;
  // NTP keeps seconds in the upper 32 bits and a binary fraction in the lower: 0x80000000 there
  // adds 0.5 s.
  double t = static_cast<double>(ntp >> 32) + static_cast<double>(ntp & 0xFFFFFFFFULL) * std::ldexp(1.0, -32);
  o.last_sample_ns = now_ns;
  if (!o.seeded) {
    o.last_receiver_time = t;
    o.last_local_arrival_ns = arrival_ns;
    o.seeded = true;
    o.action = "seed_receiver_timing_origin";
    return;
  }
  double local = static_cast<double>(arrival_ns - o.last_local_arrival_ns) / 1e9;
  double remote = t - o.last_receiver_time;
  // The reference moves before the range check, so after a long gap one sample is rejected and the
  // next is measured from a fresh start.
  o.last_receiver_time = t;
  o.last_local_arrival_ns = arrival_ns;
  // Also catches a receiver clock that stepped backwards, and keeps the division below away from a
  // zero interval.
  if (local < 0.1 || local > 30.0 || remote < 0.1 || remote > 30.0) return reject(o, "reject_interval_out_of_range");
  // 3.00003 s remote over 3 s local gives 10 ppm; a positive value means the receiver's clock is
  // the faster one.
  o.raw_ppm = (remote / local - 1.0) * 1e6;
  // A spike leaves the filter and the lock as they were, but raw_ppm keeps it and shows it in
  // snapshots.
  if (std::fabs(o.raw_ppm) > 2000.0) return reject(o, "reject_ppm_spike");
  accept_sample(o);
}

void observe_timing_request(ReceiverPllObserver& o, std::span<const uint8_t> d, int64_t arrival_ns) {
  observe_timing_request_at(o, d, arrival_ns, steady_now_ns());
}

void reset_receiver_pll(ReceiverPllObserver& o, const std::string& reason) {
  std::lock_guard<std::mutex> lock(o.mutex);
  o.seeded = false;
  o.locked = false;
  o.samples = o.accepted = o.rejected = 0;
  o.raw_ppm = o.filtered_ppm = o.applied_ppm = 0.0;
  o.last_receiver_time = 0.0;
  o.last_local_arrival_ns = 0;
  // Zero marks that no sample has come yet; the snapshot then reports an age of 0.
  o.last_sample_ns = 0;
  o.action = "reset:" + reason;
}

ReceiverPllSnapshot snapshot_receiver_pll_at(ReceiverPllObserver& o, int64_t now_ns) {
  bool slew = slew_switch_on();
  std::lock_guard<std::mutex> lock(o.mutex);
  ReceiverPllSnapshot s;
  s.period_slew_enabled = slew;
  s.locked = o.locked;
  s.samples = o.samples;
  s.accepted = o.accepted;
  s.rejected = o.rejected;
  s.drift_ppm_raw = o.raw_ppm;
  s.drift_ppm_filtered = o.filtered_ppm;
  // Hides a correction left from before the switch went off, which the observer itself clears only
  // at the next accepted sample.
  s.pll_ppm_applied = slew ? o.applied_ppm : 0.0;
  // At -10 ppm the period is 0.99999 times nominal.
  s.corrected_packet_ms = (s.pll_ppm_applied / 1e6 + 1.0) * kNominalPacketMs;
  s.last_sample_age_ms = o.last_sample_ns != 0 ? (now_ns - o.last_sample_ns) / 1'000'000 : 0;
  s.action = o.action;
  return s;
}

ReceiverPllSnapshot snapshot_receiver_pll(ReceiverPllObserver& o) { return snapshot_receiver_pll_at(o, steady_now_ns()); }

double receiver_pll_applied_ppm(ReceiverPllObserver& o) {
  if (!slew_switch_on()) return 0.0;
  std::lock_guard<std::mutex> lock(o.mutex);
  return o.applied_ppm;
}

std::string format_receiver_pll_snapshot(const ReceiverPllSnapshot& s, const std::optional<std::string>& prefix) {
  std::string line = prefix.value_or("zeVAdez RECEIVER_PLL_1S");
  line += ": samples=" + std::to_string(s.samples) + " accepted=" + std::to_string(s.accepted);
  line += " rejected=" + std::to_string(s.rejected) + " locked=" + bool_text(s.locked);
  line += std::string(" period_slew_enabled=") + bool_text(s.period_slew_enabled);
  line += std::string(" role=") + (s.period_slew_enabled ? "lab_period_slew" : "observe_only_nominal_rtp_clock");
  line += " drift_ppm_raw=" + fixed_decimal_text(s.drift_ppm_raw, 3);
  line += " drift_ppm_filtered=" + fixed_decimal_text(s.drift_ppm_filtered, 3);
  line += " pll_ppm_applied=" + fixed_decimal_text(s.pll_ppm_applied, 3);
  line += " corrected_packet_ms=" + fixed_decimal_text(s.corrected_packet_ms, 6);
  line += " last_sample_age_ms=" + std::to_string(s.last_sample_age_ms);
  line += " physical_timebase=qpc_or_steady_clock media_clock=rtp_44100 packet_frames=352";
  line += " homepod_direct_master=false action=" + s.action;
  return line;
}

std::string format_receiver_pll_line(const std::optional<std::string>& prefix) {
  return format_receiver_pll_snapshot(snapshot_receiver_pll(receiver_pll_observer()), prefix);
}
