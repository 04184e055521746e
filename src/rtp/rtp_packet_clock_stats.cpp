/*
 * Keeps running statistics on the packets a sender emits: sequence and timestamp steps, an
 * expected count, and a jitter estimate in the style of RFC 3550. note_rtp_packet_clock_at is
 * called once per packet in sending order; it compares the packet with the previous one and stores
 * it as the new previous one last. format_rtp_packet_clock_stats renders the totals as one log
 * line and changes nothing. There is no locking here, so callers sharing a stats object across
 * threads must serialise access themselves.
 */
#include "rtp/rtp_packet_clock_stats.h"

#include <cmath>

#include "core/text.h"
#include "rtp/decimal_text.h"

namespace {

// Drops all counters but carries the clock rate over, with 44100 in place of zero. A frame count
// of zero selects a step of 352.
void restart_stats(RtpPacketClockStats& stats, uint32_t frames) {
  uint32_t rate = stats.clock_rate != 0 ? stats.clock_rate : 44100;
  stats = RtpPacketClockStats{};
  stats.clock_rate = rate;
  stats.timestamp_step = frames != 0 ? frames : 352;
  stats.enabled = true;
}

void track_sequence(RtpPacketClockStats& s, uint16_t seq) {
  if (!s.last_sequence) return;
  // The 16-bit subtraction makes 65535 followed by 0 a step of 1. A repeated number gives 0 and
  // counts as a gap.
  uint16_t delta = static_cast<uint16_t>(seq - *s.last_sequence);
  s.last_sequence_delta = delta;
  s.last_sequence_step_ok = delta == 1;
  if (delta != 1) {
    ++s.sequence_gap_count;
    if (static_cast<uint16_t>(*s.last_sequence - seq) > 30000) ++s.restart_suspect_count;
  }
  // A number far below the maximum is taken as a wrap, a slightly lower one as a late packet that
  // changes nothing. From 65535 to 0 the distance is 65535, so a cycle is added; from 100 to 98 it
  // is 2, so none is.
  if (seq < s.max_sequence && static_cast<uint16_t>(s.max_sequence - seq) > 30000) {
    s.cycles += 65536;
    ++s.wrap_count;
    s.max_sequence = seq;
  } else if (seq > s.max_sequence) {
    s.max_sequence = seq;
  }
}

void track_timestamp(RtpPacketClockStats& s, uint32_t ts) {
  if (!s.last_timestamp) return;
  // Modulo 2^32, so a wrap is no gap: 4294967200 followed by 256 still gives 352.
  uint32_t delta = ts - *s.last_timestamp;
  s.last_timestamp_delta = delta;
  s.last_timestamp_step_ok = delta == s.timestamp_step;
  if (delta != s.timestamp_step) ++s.timestamp_gap_count;
}

// Compares the time elapsed since the first packet, in clock ticks, with the advance of the
// timestamp. If the second packet leaves 10 ms after the first with a step of 352, transit is 441
// - 352 = 89. The first packet's transit was 0, so the difference is 89 and jitter rises from 0 to
// 89 / 16 = 5.5625 ticks.
void track_jitter(RtpPacketClockStats& s, uint32_t ts, int64_t now_ns) {
  if (!s.first_send_set || !s.base_timestamp) return;
  double elapsed_ticks = static_cast<double>(now_ns - s.first_send_ns) / 1e9 * s.clock_rate;
  double transit = elapsed_ticks - static_cast<double>(static_cast<uint32_t>(ts - *s.base_timestamp));
  if (s.last_transit) {
    double d = std::fabs(transit - *s.last_transit);
    s.jitter += (d - s.jitter) / 16.0;
    s.last_abs_transit_diff = d;
    s.last_abs_transit_diff_ms = s.clock_rate != 0 ? d * 1000.0 / s.clock_rate : 0.0;
  }
  s.last_transit = transit;
}

template <typename T>
std::string optional_text(const std::optional<T>& value) {
  if (!value) return "None";
  // std::to_string would print a bool as 1 or 0.
  if constexpr (std::is_same_v<T, bool>) return bool_text(*value);
  return std::to_string(*value);
}

std::string optional_fixed(const std::optional<double>& value) { return value ? fixed_decimal_text(*value, 6) : "None"; }

}  // namespace

void note_rtp_packet_clock_at(RtpPacketClockStats& s, uint16_t seq, uint32_t ts, uint64_t length, uint32_t frames,
                              int64_t now_ns) {
  // A new packet size replaces the statistics, since gaps are judged against one fixed step. Zero
  // frames means the size is not given and keeps the current step.
  if (!s.enabled || (frames != 0 && frames != s.timestamp_step)) restart_stats(s, frames);
  if (!s.base_sequence) {
    s.base_sequence = seq;
    s.base_timestamp = ts;
    s.max_sequence = seq;
    // The first packet has no predecessor, so its steps count as correct.
    s.last_sequence_step_ok = true;
    s.last_timestamp_step_ok = true;
    s.first_send_ns = now_ns;
    s.first_send_set = true;
  } else {
    track_sequence(s, seq);
    track_timestamp(s, ts);
  }
  ++s.packets;
  s.bytes += length;
  uint64_t extended_max = static_cast<uint64_t>(s.cycles) + s.max_sequence;
  // Counts both ends: base 65534 and a maximum of 1 after one wrap give 65537 - 65534 + 1 = 4. The
  // comparison keeps the unsigned subtraction from going below zero.
  s.expected = extended_max >= *s.base_sequence ? extended_max - *s.base_sequence + 1 : s.packets;
  // Signed because repeats push it below zero: the same number sent twice gives 1 expected, 2
  // packets, and -1.
  s.lost_model = static_cast<int64_t>(s.expected) - static_cast<int64_t>(s.packets);
  track_jitter(s, ts, now_ns);
  // Stored only now, because the tracking calls above need the previous packet's values.
  s.last_sequence = seq;
  s.last_timestamp = ts;
}

std::string format_rtp_packet_clock_stats(const RtpPacketClockStats& s, const std::string& prefix) {
  std::string step = std::to_string(s.timestamp_step);
  std::string rate = std::to_string(s.clock_rate);
  double jitter_ms = s.clock_rate != 0 ? s.jitter * 1000.0 / s.clock_rate : 0.0;
  std::string line = prefix + ": enabled=" + bool_text(s.enabled);
  // Much of this and the next two lines is fixed text, such as rtp_seq_plus_one=true; the measured
  // results are the gap counters and last-step fields further on.
  line += " source=rtp_packet_clock_352_highres rfc=RFC3550 sections=seq_A1_loss_A3_jitter_6.4.1 rtp_v=2";
  line += " rtp_header_len=12 rtp_seq_plus_one=true rtp_timestamp_delta=" + step + " rtp_clock_rate=" + rate;
  line += " rtcp_implemented=false rtcp_not_used_airplay_profile=true clock_rate=" + rate;
  line += " timestamp_step_expected=" + step + " base_seq=" + optional_text(s.base_sequence);
  line += " max_seq=" + std::to_string(s.max_sequence) + " cycles=" + std::to_string(s.cycles);
  line += " packets=" + std::to_string(s.packets) + " bytes=" + std::to_string(s.bytes);
  // sent repeats the packets counter under a second name.
  line += " sent=" + std::to_string(s.packets) + " expected=" + std::to_string(s.expected);
  line += " local_lost_model=" + std::to_string(s.lost_model);
  line += " seq_gap_count=" + std::to_string(s.sequence_gap_count);
  line += " timestamp_gap_count=" + std::to_string(s.timestamp_gap_count);
  line += " wrap_count=" + std::to_string(s.wrap_count);
  line += " restart_suspect_count=" + std::to_string(s.restart_suspect_count);
  line += " last_seq=" + optional_text(s.last_sequence) + " last_timestamp=" + optional_text(s.last_timestamp);
  line += " last_seq_delta=" + optional_text(s.last_sequence_delta);
  line += " last_timestamp_delta=" + optional_text(s.last_timestamp_delta);
  line += " last_seq_valid=" + std::string(bool_text(s.last_sequence.has_value()));
  line += " last_timestamp_valid=" + std::string(bool_text(s.last_timestamp.has_value()));
  line += " jitter_ticks=" + fixed_decimal_text(s.jitter, 3) + " jitter_ms=" + fixed_decimal_text(jitter_ms, 6);
  line += " last_abs_d_ticks=" + optional_fixed(s.last_abs_transit_diff);
  line += " last_abs_d_ms=" + optional_fixed(s.last_abs_transit_diff_ms);
  return line;
}
