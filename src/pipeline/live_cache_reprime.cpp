#include "pipeline/live_cache_reprime.h"

#include <algorithm>
#include <cstring>

void reprime_live_cache(DdrCache& c) {
  CaptureRateLoop& loop = c.rate_loop;
  const bool cushion_lost = loop.cushion_lost;
  loop.cushion_lost = false;
  loop.short_windows = 0;
  // A gate still shut restarts the clock when it opens anyway.
  if (!c.prime_satisfied) return;
  c.prime_satisfied = false;
  loop.pull_clock_started = false;
  loop.pulled_packets = 0;
  loop.owed_known = false;
  loop.catch_up_pulls = 0;
  loop.window.clear();
  loop.caught_up_in_window = false;
  loop.window_offsets.clear();
  // The device went on delivering through a cushion lost on the way (unless
  // a stall or its silence is also due): the delivery line goes on.
  loop.carry_line = cushion_lost && !loop.rebase;
  loop.rebase = true;
  // The cache is primed afresh, so the correction the old level asked for
  // (up to a thousand ppm while a level far from its target was won back)
  // is owed no more: the ratio starts again from the device's own rate.
  // Left to slew back at its usual pace it would drain or fill the cache for
  // ten seconds and more, while the first windows set the level it holds.
  loop.target_ppm = loop.device_ppm;
  c.ratio = c.ratio_target = 1.0 + loop.device_ppm * 1e-6;
  // The cache is primed to its target again, against a restarted clock: the
  // level the loop holds and the level at the target are measured afresh.
  loop.reference = -1.0;
  loop.target_level = -1.0;
  publish_ddr_stats(c);
}

namespace {

// The burst drop after a re-prime names its trims so.
constexpr const char* kReprimeBurst = "reprime_burst";

// The windows the rate control gathered before a burst drop that took
// frames held what it took (a burst the cache held under the soft mark goes
// with a stall's own): with them the level to hold would stand that much too
// high, and the windows after the drop would read as a cushion lost. It
// gathers the level afresh from the drop on. A drop that took nothing (the
// path's latency handed over early, all of it kept) leaves the windows be:
// gathered afresh seconds after the re-prime, on a device whose rate is not
// yet corrected for, they would find the cushion lost where it is not.
void regather_after_burst_drop(DdrCache& c, uint64_t removed) {
  if (removed == 0) return;
  c.rate_loop.rebase = true;
  c.rate_loop.carry_line = false;
}

// Frames the cache holds beyond `kept` and the `owed_frames` the sender is
// about to take, handed over at once by the path after a re-prime: no
// path's latency holds more than the governor's emergency mark, so what
// lies beyond it goes now, oldest first; the rest waits for the path's next
// delivery (settle_prime_lump), which tells how much of it was the path's
// latency handed over early. Returns the frames gone now.
uint64_t hold_lump(DdrCache& c, uint64_t kept, uint64_t owed_frames, const char* why) {
  const uint64_t cached = ddr_cached_frames(c);
  if (cached <= kept + owed_frames) return 0;
  const uint64_t lump = cached - kept - owed_frames;
  const uint64_t mark = c.governor.emergency_high_frames;
  const uint64_t most = mark == 0 ? lump : mark > kept ? mark - kept : 0;
  c.lump_frames = std::min(lump, most);
  c.lump_at_us = c.rate_loop.last_feed_us;
  c.lump_why = why;
  return lump > most ? trim_ddr_cache(c, lump - most, why) : 0;
}

}  // namespace

void open_prime_gate(DdrCache& c) {
  c.prime_satisfied = true;
  // Every opening overshoots by part of the block that met the gate.
  const uint64_t kept = ddr_prime_gate_frames(c) + (c.spans.empty() ? 0 : c.spans.back().frames);
  if (c.prime_openings++ > 0) (void)hold_lump(c, kept, 0, "live_cache_reprime");
}

void settle_prime_lump(DdrCache& c, uint64_t block_frames, int64_t now_us) {
  if (c.lump_frames == 0) return;
  // The frames the device made since the path's delivery before, less the
  // block now coming: those a path on its usual latency would have
  // delivered meanwhile.
  const auto made = static_cast<uint64_t>(std::max<int64_t>(0, now_us - c.lump_at_us)) * 44100 / 1'000'000;
  const uint64_t paused = made > block_frames ? made - block_frames : 0;
  const uint64_t beyond = c.lump_frames > paused ? c.lump_frames - paused : 0;
  c.lump_frames = 0;
  if (beyond == 0) return;
  const uint64_t removed = trim_ddr_cache(c, std::min(beyond, ddr_cached_frames(c)), c.lump_why);
  if (std::strcmp(c.lump_why, kReprimeBurst) == 0) regather_after_burst_drop(c, removed);
}

bool sender_clock_beyond_its_lateness(const RtpPacingState& pacing, int64_t now_ns) {
  return pacing.started && now_ns - pacing.next_deadline_ns > pacing.max_lateness_ns;
}

bool capture_cushion_lost(const DdrCache& c) { return c.rate_loop.cushion_lost; }

void settle_capture_after_sender_jumps(DdrCache& c, const SenderClockJumps& jumps) {
  if (jumps.gave_up || jumps.reanchored || jumps.beyond_its_lateness || capture_cushion_lost(c)) {
    reprime_live_cache(c);
  }
}

void drop_burst_after_reprime(DdrCache& c, uint64_t owed_frames) {
  const bool settling =
      c.governor.enabled && c.prime_openings > 1 && c.prime_satisfied && c.rate_loop.target_level < 0.0;
  const uint64_t cached = ddr_cached_frames(c);
  const uint64_t band = std::max(c.governor.soft_high_frames, c.target_frames);
  // A lump held back waits for the path's next delivery.
  if (!settling || c.lump_frames != 0 || cached <= band + owed_frames) return;
  const uint64_t removed = hold_lump(c, c.target_frames, owed_frames, kReprimeBurst);
  if (removed == 0) return;
  publish_ddr_stats(c);
  regather_after_burst_drop(c, removed);
}

uint64_t sender_owed_frames(uint64_t sender_late_frames, uint64_t queued_frames, uint64_t refill_target_frames) {
  return sender_late_frames + (refill_target_frames > queued_frames ? refill_target_frames - queued_frames : 0);
}

bool live_cache_reprimed(const DdrCache& c, uint64_t& seen_openings) {
  if (c.prime_openings == seen_openings) return false;
  const bool again = seen_openings != 0;
  seen_openings = c.prime_openings;
  return again;
}
