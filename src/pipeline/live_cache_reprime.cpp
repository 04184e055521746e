#include "pipeline/live_cache_reprime.h"

void reprime_live_cache(DdrCache& c) {
  // A gate still shut restarts the clock when it opens anyway.
  if (!c.prime_satisfied) return;
  const uint64_t cached = ddr_cached_frames(c);
  const uint64_t gate = ddr_prime_gate_frames(c);
  if (cached > gate) (void)trim_ddr_cache(c, cached - gate, "live_cache_reprime");
  c.prime_satisfied = false;
  CaptureRateLoop& loop = c.rate_loop;
  loop.pull_clock_started = false;
  loop.pulled_packets = 0;
  loop.owed_known = false;
  loop.catch_up_pulls = 0;
  loop.window.clear();
  loop.rebase = true;
  publish_ddr_stats(c);
}

bool live_cache_reprimed(const DdrCache& c, uint64_t& seen_openings) {
  if (c.prime_openings == seen_openings) return false;
  const bool again = seen_openings != 0;
  seen_openings = c.prime_openings;
  return again;
}
