#pragma once
// A governed capture's live worker and its sender on a stepped clock, for
// tests that drive the cache over simulated minutes or hours: the worker
// refills the sender's queue from the cache as the real one does, and the
// sender takes each packet on the real packet clock (rtp/rtp_pacing.h),
// leaving at its slot or, once late, at once or paced behind the one before,
// and giving up lateness beyond the receiver's half second. What the worker
// does with the clock's jumps is the real worker's, by the same code
// (pipeline/live_cache_reprime.h): a lateness given up, one the idle clock
// would give up with its next packet, or a cushion the rate control found
// lost, re-primes the cache, and a burst handed over after a re-prime is
// dropped. The first packet after a re-prime carries the clock's restart,
// which the sender makes when it takes that packet, as the real one does:
// the packets queued before it keep their slots on the old clock. The test
// feeds the device's blocks itself and calls step() once per millisecond of
// its clock.
#include <cstdint>
#include <deque>
#include <vector>

#include "pipeline/audio_worker_config.h"
#include "pipeline/ddr_cache.h"
#include "pipeline/live_cache_reprime.h"
#include "rtp/rtp_pacing.h"

namespace live_capture_sim {

// What one step of the worker and the sender did.
struct Step {
  uint64_t pulled = 0;
  bool refused = false;  // the worker wanted a packet and the cache had none to give
  uint64_t sent = 0, late = 0, resets = 0;
};

// A packet queued for the sender.
struct QueuedPacket {
  uint32_t timestamp = 0;
  bool restarts_clock = false;  // the first after a re-prime
};

struct CaptureSession {
  AudioWorkerConfig config;
  DdrCache cache;
  RtpPacingState pacing;
  std::deque<QueuedPacket> queue;
  bool holding = false;        // the sender holds a planned packet
  RtpPacingStep planned;
  uint32_t next_timestamp = 0;
  uint64_t given_up_frames = 0, settled_given_up_frames = 0;
  uint64_t seen_prime_openings = 0;
  bool sending = false;  // the sender has taken its first packet
  std::vector<int16_t> packet;

  CaptureSession()
      : config(read_audio_worker_config(2, DdrGovernorSettings{true, false, 2816, 4224, 5632, 11025}, 1)),
        cache(make_ddr_cache(config)) {}

  // The sender: sends what fell due, then plans the next queued packet.
  void send_due(int64_t now_ns, Step& step) {
    for (;;) {
      if (!holding) {
        if (queue.empty()) return;
        const QueuedPacket taken = queue.front();
        queue.pop_front();
        if (taken.restarts_clock) restart_rtp_packet_clock(pacing, taken.timestamp, now_ns);
        planned = step_rtp_packet_clock(pacing, taken.timestamp, 352, 0.0, now_ns);
        holding = sending = true;
        if (planned.reset) {
          ++step.resets;
          given_up_frames += rtp_frames_in_ns(planned.given_up_ns);
        }
      }
      if (planned.target_ns > now_ns) return;
      holding = false;
      ++step.sent;
      if (rtp_send_lateness_us(planned.slot_ns, now_ns) > kLateEventThresholdUs) ++step.late;
    }
  }

  // The worker's wake: the clock's jumps and what the stream holds, then
  // packets until the queue is at its refill target, the wake's bound is met
  // or the cache refuses.
  void produce(int64_t now_us, Step& step) {
    const int64_t now_ns = now_us * 1000;
    const bool beyond = queue.empty() && sender_clock_beyond_its_lateness(pacing, now_ns);
    settle_capture_after_sender_jumps(cache,
                                      SenderClockJumps{given_up_frames != settled_given_up_frames, false, beyond});
    settled_given_up_frames = given_up_frames;
    const uint64_t late = pacing.started ? rtp_frames_in_ns(now_ns - pacing.next_deadline_ns) : 0;
    drop_burst_after_reprime(cache, sender_owed_frames(late, queue.size() * 352,
                                                       config.refill_target * 352));
    for (uint64_t made = 0; queue.size() < config.refill_target && made < config.refill_max_per_wake; ++made) {
      if (!pull_ddr_packet_frames(cache, packet, false, now_us)) {
        step.refused = true;
        return;
      }
      queue.push_back(QueuedPacket{next_timestamp, live_cache_reprimed(cache, seen_prime_openings)});
      next_timestamp += 352;
      ++step.pulled;
    }
  }

  // How often the cache was primed again after its first priming.
  [[nodiscard]] uint64_t reprimes() const { return cache.prime_openings > 0 ? cache.prime_openings - 1 : 0; }

  Step step(int64_t now_us) {
    Step step;
    const int64_t now_ns = now_us * 1000;
    send_due(now_ns, step);
    produce(now_us, step);
    send_due(now_ns, step);
    return step;
  }
};

}  // namespace live_capture_sim
