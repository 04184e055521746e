/*
 * Computes when each RTP packet should leave, and supplies the real clock to wait on. The step
 * functions only do arithmetic on a state and a time passed in; the caller waits for the returned
 * target and then sends. Each step also advances the state, so it must be called once per packet,
 * in sending order.
 */
#include "rtp/rtp_pacing.h"

#include <time.h>

#include <algorithm>

#include "platform/monotonic_sleep.h"

int64_t rtp_packet_duration_ns(uint64_t frames, double correction_ppm) {
  // 352 frames at 0 ppm give 7'981'859 ns; at +100 ppm they give 7'982'657 ns.
  double d = static_cast<double>(frames) * 1e9 / kRtpClockRate * (1.0 + correction_ppm / 1e6);
  if (d < 1.0) return 1;
  return static_cast<int64_t>(d);
}

uint64_t rtp_frames_in_ns(int64_t ns) {
  if (ns <= 0) return 0;
  const auto n = static_cast<uint64_t>(ns);
  // Split into seconds and remainder to keep the product within 64 bits: 1.5 s gives 44100 + 22050
  // = 66150 frames.
  return n / 1'000'000'000 * 44100 + n % 1'000'000'000 * 44100 / 1'000'000'000;
}

int64_t rtp_max_lateness_ns(uint32_t receiver_latency_frames) {
  const uint64_t frames = receiver_latency_frames != 0 ? receiver_latency_frames : kRtpDefaultReceiverLatencyFrames;
  return rtp_packet_duration_ns(frames, 0.0);
}

RtpPacingStep step_rtp_packet_clock(RtpPacingState& s, uint32_t timestamp, uint32_t frames, double ppm,
                                    int64_t now_ns) {
  const int64_t duration = rtp_packet_duration_ns(frames == 0 ? 1 : frames, ppm);
  RtpPacingStep step;
  if (!s.started) {
    s.started = true;
    s.anchor_timestamp = timestamp;
    s.anchor_ns = now_ns;
    s.next_deadline_ns = now_ns;
    s.catch_up_next_ns = now_ns;
  } else if (const int64_t latest = now_ns - s.max_lateness_ns; s.next_deadline_ns < latest) {
    step.reset = true;
    step.given_up_ns = latest - s.next_deadline_ns;
    s.anchor_timestamp = timestamp;
    s.anchor_ns = latest;
    s.next_deadline_ns = latest;
  }
  step.slot_ns = s.next_deadline_ns;
  step.target_ns = std::max(step.slot_ns, s.catch_up_next_ns);
  // Counted from now when the packet is already late, so overdue packets stay spaced. On time,
  // this lies before the next slot, and the slot decides.
  s.catch_up_next_ns = std::max(step.target_ns, now_ns) + duration / kRtpCatchUpSpeedup;
  s.next_deadline_ns += duration;
  return step;
}

void restart_rtp_packet_clock(RtpPacingState& s, uint32_t timestamp, int64_t now_ns) {
  const int64_t from = s.started ? std::max(now_ns, s.next_deadline_ns) : now_ns;
  s.started = true;
  s.anchor_timestamp = timestamp;
  s.anchor_ns = from;
  s.next_deadline_ns = from;
  s.catch_up_next_ns = from;
}

int64_t step_rtp_preroll_clock(RtpPrerollState& s, uint32_t frames, uint32_t burst_rate_x1000, int64_t now_ns) {
  uint64_t rate = burst_rate_x1000 < 1001 ? 1000 : burst_rate_x1000;
  // At a rate of 2000 a 352-frame packet gets 7'981'859 * 1000 / 2000 = 3'990'929 ns.
  int64_t interval = rtp_packet_duration_ns(frames == 0 ? 1 : frames, 0.0) * 1000 / static_cast<int64_t>(rate);
  if (!s.anchored) {
    s.anchored = true;
    s.next_ns = now_ns;
  }
  // A schedule more than one interval behind restarts at now, which prevents a burst of overdue
  // packets.
  if (s.next_ns < now_ns - interval) s.next_ns = now_ns;
  int64_t target = s.next_ns;
  s.next_ns += interval;
  return target;
}

uint64_t rtp_send_lateness_us(int64_t target_ns, int64_t now_ns) {
  return target_ns < now_ns ? static_cast<uint64_t>(now_ns - target_ns) / 1000 : 0;
}

int64_t steady_clock_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void wait_until_steady_ns(int64_t target_ns) {
  while (steady_clock_ns() < target_ns) sleep_until_monotonic_ns(target_ns);
}

SenderClock real_sender_clock() { return SenderClock{steady_clock_ns, wait_until_steady_ns}; }
