#pragma once
// The sender's packet clock: deadlines that add up from the first packet (no
// drift from measured send times), a paced catch-up after a stall that gives
// up only what the receiver can no longer play, and the accelerated pre-roll
// of a buffered stream. Pure over times given by the caller.
#include <cstdint>
#include <functional>

inline constexpr double kRtpClockRate = 44100.0;
inline constexpr uint64_t kLateEventThresholdUs = 1500;

// n frames at p ppm, in ns (truncated; at least 1).
[[nodiscard]] int64_t rtp_packet_duration_ns(uint64_t frames, double correction_ppm);
// The whole frames a duration holds at the media rate; 0 for none or less.
[[nodiscard]] uint64_t rtp_frames_in_ns(int64_t ns);

// How much faster than real time the clock wins a lateness back: packets that
// fell due during a stall leave a quarter of a packet apart instead of back to
// back, so a receiver reading with a default socket queue takes them all.
inline constexpr int64_t kRtpCatchUpSpeedup = 4;
// The lateness the clock keeps when no receiver latency was given (see
// rtp_max_lateness_ns): half a second, the latencyMin every profile announces.
inline constexpr uint32_t kRtpDefaultReceiverLatencyFrames = 22050;

// The lateness the receiver can still play in time: the latency it was asked
// to keep at SETUP2 (latencyMin, in frames); 0 counts as the default.
[[nodiscard]] int64_t rtp_max_lateness_ns(uint32_t receiver_latency_frames);

struct RtpPacingState {
  bool started = false;
  uint32_t anchor_timestamp = 0;
  int64_t anchor_ns = 0;
  int64_t next_deadline_ns = 0;  // the next packet's anchored slot
  // The earliest the next packet may leave: while the clock wins a lateness
  // back, a packet leaves 1/kRtpCatchUpSpeedup of a packet after the one before.
  int64_t catch_up_next_ns = 0;
  // Lateness kept at most; a longer stall gives up only what lies beyond it.
  int64_t max_lateness_ns = rtp_max_lateness_ns(kRtpDefaultReceiverLatencyFrames);
};

struct RtpPacingStep {
  int64_t slot_ns = 0;    // the packet's anchored slot
  int64_t target_ns = 0;  // when it leaves: its slot, or later while a lateness is won back
  bool reset = false;     // the clock gave up lateness beyond the bound
  int64_t given_up_ns = 0;
};

// Where the packet with this timestamp and frame count goes on the clock. A
// packet never leaves before its slot; one that fell due leaves at once or
// paced behind the one before, so a lateness is won back at
// kRtpCatchUpSpeedup times real time. Lateness beyond max_lateness_ns is
// given up: the clock moves its anchor so that the packet is exactly that late.
[[nodiscard]] RtpPacingStep step_rtp_packet_clock(RtpPacingState& state, uint32_t timestamp, uint32_t frames,
                                                  double correction_ppm, int64_t now_ns);

// The clock starts afresh with the packet with this timestamp, taken at
// now_ns: its slot is now, or where the audio already sent on the old clock
// ends if that is later, so no packet leaves before the one before it has
// had its time.
void restart_rtp_packet_clock(RtpPacingState& state, uint32_t timestamp, int64_t now_ns);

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
