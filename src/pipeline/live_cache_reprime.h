#pragma once
// A live capture after a gap it cannot win back. The sender's clock owes the
// receiver what it did not send during a gap (up to the latency the receiver
// keeps), and a capture never delivers faster than real time: after a
// suspended sound card, a stall that made the clock give audio up, a re-bind
// or a re-anchor's pause, the sender would stay late for the rest of the
// session with the cache run dry, every packet sent as soon as it is made,
// or the cache would keep the backlog. A gap too short for the clock to give
// lateness up leaves the same for good: the cushion gone, or the sender late
// by what the cushion did not cover. So the cache is primed again: its
// startup gate holds packets back until the cache is at its target again
// (or drops the oldest frames it holds beyond that), and the sender's clock
// restarts with the first packet the gate lets through (a re-anchor of the
// clock alone: the RTP numbering goes on), a time-sync packet with it. The
// rate control's own picture of the sender's clock restarts with it, and
// the level it leaves becomes the level's reference and its target level
// again; the device's rate found so far holds.
#include <cstdint>

#include "pipeline/ddr_cache_state.h"
#include "rtp/rtp_pacing.h"

// Nothing to do while the startup gate is still shut.
void reprime_live_cache(DdrCache& cache);
// The startup gate opens (the cache holds what it waits for). Opened again
// after a re-prime, the cache keeps no more than it and the block that met
// it: what a stalled path handed over at once, or a stalled sender left, is
// audio the restarted clock would otherwise carry as latency for good. But
// a path that hands over at once what it held also hands over early the
// frames its latency still held, and delivers nothing for that latency
// after: the oldest frames beyond the gate go only with the path's next
// delivery (settle_prime_lump), less those the device made in the path's
// pause. Dropped at once, the cache would stand that latency below its
// target from then on, as if a gap had taken its cushion, and be primed once
// more. No path's latency holds more than the governor's emergency mark:
// what the lump holds beyond it goes at once.
void open_prime_gate(DdrCache& cache);
// Before the path's first delivery since a lump was held back, at `now_us`,
// of `block_frames`: drops what the lump held beyond what the cache keeps,
// less what the device made in the path's pause since its delivery before
// (see open_prime_gate).
void settle_prime_lump(DdrCache& cache, uint64_t block_frames, int64_t now_us);
// The sender's clock fell behind by more than the lateness it keeps while it
// had nothing to send (the cache ran dry through a gap): its next packet
// would give the excess up and leave half a second late, and every one after
// it. The worker primes the cache again before it makes that packet, so the
// clock restarts instead.
[[nodiscard]] bool sender_clock_beyond_its_lateness(const RtpPacingState& pacing, int64_t now_ns);
// The rate control found a capture's level fallen by frames the device never
// made, beyond what the level's correction could win back within seconds
// (pipeline/ddr_rate_control.cpp): the worker primes the cache again.
[[nodiscard]] bool capture_cushion_lost(const DdrCache& cache);
// What the worker saw of the sender's clock since its last wake.
struct SenderClockJumps {
  bool gave_up = false;      // it gave lateness up
  bool reanchored = false;   // a re-anchor's pause ended
  bool beyond_its_lateness = false;  // see sender_clock_beyond_its_lateness
};
// A capture's cache is primed again after any of these, or once the rate
// control found its cushion lost.
void settle_capture_after_sender_jumps(DdrCache& cache, const SenderClockJumps& jumps);
// A burst the sound server hands over after a re-prime is no audio the
// sender is owed beyond `owed_frames`: the lateness its clock has and the
// packets its queue lacks of its refill (a worker that woke late leaves the
// queue's refill in the cache), see sender_owed_frames. The clock restarted
// with the cache at its target behind it. Until the rate control has
// measured where the cache stands at its target again (its first windows
// after the gate opened), a cache above the governor's band (its soft mark)
// by more than what the sender is owed drops what it holds beyond its target
// and that, oldest first: as a lump that met the gate, what no path's
// latency holds at once and the rest with the path's next delivery, less
// the path's pause (a host stall's frames come with those the path's
// latency held; dropped at once, they left the cache that latency below
// its target, which the windows after found a lost cushion). The governor
// holds such a burst back while the sender may be owed it, which after a
// re-prime kept hundreds of milliseconds of latency for seconds, and its
// trim then looked like a loss and primed the cache once more.
void drop_burst_after_reprime(DdrCache& cache, uint64_t owed_frames);
// What the sender is owed at a worker's wake beyond the cache's target: its
// clock's lateness and the frames its queue lacks of the refill target.
[[nodiscard]] uint64_t sender_owed_frames(uint64_t sender_late_frames, uint64_t queued_frames,
                                          uint64_t refill_target_frames);
// True when the startup gate opened since `seen_openings` (which it moves on)
// and had opened before: the packet just pulled is the first after a
// re-prime, with which the sender's clock restarts.
[[nodiscard]] bool live_cache_reprimed(const DdrCache& cache, uint64_t& seen_openings);
