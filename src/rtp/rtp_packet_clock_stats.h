#pragma once
// Receiver-style statistics (sequence tracking, expected/lost, interarrival
// jitter) applied to the sender's own packets and send times. A member of the
// StreamHandle, read and written under its mutex.
#include <cstdint>
#include <optional>
#include <string>

struct RtpPacketClockStats {
  bool enabled = false;
  uint32_t clock_rate = 44100;
  uint32_t timestamp_step = 352;
  std::optional<uint16_t> base_sequence;
  std::optional<uint32_t> base_timestamp;
  uint16_t max_sequence = 0;
  uint32_t cycles = 0;
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t expected = 0;
  int64_t lost_model = 0;
  uint64_t sequence_gap_count = 0;
  uint64_t timestamp_gap_count = 0;
  uint64_t wrap_count = 0;
  uint64_t restart_suspect_count = 0;
  std::optional<uint16_t> last_sequence;
  std::optional<uint32_t> last_timestamp;
  std::optional<uint16_t> last_sequence_delta;
  std::optional<uint32_t> last_timestamp_delta;
  std::optional<bool> last_sequence_step_ok;
  std::optional<bool> last_timestamp_step_ok;
  double jitter = 0.0;
  std::optional<double> last_abs_transit_diff;
  std::optional<double> last_abs_transit_diff_ms;
  int64_t first_send_ns = 0;
  bool first_send_set = false;
  std::optional<double> last_transit;
};

// Feeds one fully sent datagram seen at steady-clock time now_ns.
void note_rtp_packet_clock_at(RtpPacketClockStats& stats, uint16_t sequence, uint32_t timestamp, uint64_t length,
                              uint32_t frames, int64_t now_ns);
// The one-line report: prefix, ": enabled=...", then the key=value pairs.
[[nodiscard]] std::string format_rtp_packet_clock_stats(const RtpPacketClockStats& stats, const std::string& prefix);
