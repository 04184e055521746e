#pragma once
// The sender's packet clock: deadlines that add up from the first packet (no
// drift from measured send times), a bounded catch-up after a stall, and the
// accelerated pre-roll of a buffered stream. Pure over times given by the caller.
#include <cstdint>
#include <functional>

inline constexpr double kRtpClockRate = 44100.0;
inline constexpr uint64_t kLateEventThresholdUs = 1500;

// n frames at p ppm, in ns (truncated; at least 1).
[[nodiscard]] int64_t rtp_packet_duration_ns(uint64_t frames, double correction_ppm);

// Lateness the packet clock keeps at most. Packets that fell due during a
// shorter stall leave back to back (the receiver plays by timestamp), so the
// source-to-wire delay returns to its value; a longer stall gives up only the
// lateness beyond this bound.
inline constexpr int64_t kRtpMaxCatchUpNs = 1'000'000'000;

struct RtpPacingState {
  bool started = false;
  uint32_t anchor_timestamp = 0;
  int64_t anchor_ns = 0;
  int64_t next_deadline_ns = 0;
};

struct RtpPacingStep {
  int64_t target_ns = 0;
  bool reset = false;  // the clock gave up lateness beyond the bound; send without waiting
};

// Where the packet with this timestamp and frame count goes on the clock.
[[nodiscard]] RtpPacingStep step_rtp_packet_clock(RtpPacingState& state, uint32_t timestamp, uint32_t frames,
                                                  double correction_ppm, int64_t now_ns);

struct RtpPrerollState {
  bool anchored = false;
  int64_t next_ns = 0;
};

// Send time of the next pre-roll packet at burst_rate_x1000 (below 1001 counts
// as real time); never catches up by more than one interval.
[[nodiscard]] int64_t step_rtp_preroll_clock(RtpPrerollState& state, uint32_t frames, uint32_t burst_rate_x1000,
                                             int64_t now_ns);

// Lateness in us of a send at now against its target; 0 when not late.
[[nodiscard]] uint64_t rtp_send_lateness_us(int64_t target_ns, int64_t now_ns);

// The clock the sender reads and waits on. Tests step a fake one.
struct SenderClock {
  std::function<int64_t()> now_ns;
  std::function<void(int64_t)> wait_until_ns;
};
[[nodiscard]] SenderClock real_sender_clock();
[[nodiscard]] int64_t steady_clock_ns();
// Sleeps to the target on the steady clock (an absolute high-resolution timer
// deadline) instead of spinning through the last milliseconds; never returns
// before it, and at once for a target already passed.
void wait_until_steady_ns(int64_t target_ns);
