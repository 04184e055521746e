/*
 * Keeps the cached samples and the stamp spans that date them in step as frames leave the front,
 * and copies the cache's figures to the published atomics. Frames go through remove_front_frames,
 * which shortens both queues by the same count; trim_ddr_cache builds on it with the counters, the
 * reason and the read phase. Where the two queues have drifted apart, reconcile_ddr_stamp_spans
 * corrects the spans and leaves the samples alone.
 */
#include "pipeline/ddr_cache_state.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// k must not exceed span.frames, or the unsigned subtraction wraps; callers clamp it first. A
// start of 0 means no known time and stays 0. Taking 352 frames off a live span at 44100 Hz moves
// its start by 7982 us.
void advance_span(StampSpan& span, uint64_t k) {
  span.source_frame_index += k;
  if (span.live && span.start_us > 0) span.start_us += std::llround(static_cast<double>(k) * span.us_per_frame);
  span.frames = static_cast<uint32_t>(span.frames - k);
}

// With spans of 100 and 480 frames, removing 352 pops the first and takes 252 off the second,
// leaving 228. If the spans run out first, the remaining count is dropped.
void advance_front_spans(DdrCache& c, uint64_t frames) {
  while (frames > 0 && !c.spans.empty()) {
    StampSpan& front = c.spans.front();
    const uint64_t k = std::min<uint64_t>(frames, front.frames);
    advance_span(front, k);
    frames -= k;
    if (front.frames == 0) c.spans.pop_front();
  }
}

uint64_t span_total(const DdrCache& c) {
  uint64_t total = 0;
  for (const StampSpan& s : c.spans) total += s.frames;
  return total;
}

}  // namespace

void remove_front_frames(DdrCache& c, uint64_t frames) {
  c.samples.erase(c.samples.begin(), c.samples.begin() + static_cast<std::ptrdiff_t>(2 * frames));
  advance_front_spans(c, frames);
}

uint64_t ddr_cached_frames(const DdrCache& c) { return c.samples.size() / 2; }

uint64_t ddr_prime_gate_frames(const DdrCache& c) {
  return std::max(c.target_frames, c.min_start_frames) + c.prime_headroom_frames;
}

void publish_ddr_stats(const DdrCache& c) {
  if (c.published == nullptr) return;
  LiveCachePublished& p = *c.published;
  const uint64_t cached = ddr_cached_frames(c);
  p.ddr_cache_frames.store(cached, kRelaxed);
  p.ddr_target_frames.store(c.target_frames, kRelaxed);
  // Both sides are made signed before subtracting, so a cache below its target gives a negative
  // error instead of a huge one.
  p.ddr_error_frames.store(static_cast<int64_t>(cached) - static_cast<int64_t>(c.target_frames), kRelaxed);
  // Stored in millionths: a ratio of 1.0005 becomes 1000500.
  p.ddr_ratio.store(std::llround(c.ratio * 1000000.0), kRelaxed);
  p.ddr_ratio_target.store(std::llround(c.ratio_target * 1000000.0), kRelaxed);
  p.ddr_underflow_packets.store(c.underflow_packets, kRelaxed);
  p.ddr_continuity_packets.store(c.continuity_packets, kRelaxed);
  p.ddr_overwritten_frames.store(c.overwritten_frames, kRelaxed);
  p.ddr_target_ms.store(c.target_ms, kRelaxed);
  p.ddr_low_streak.store(c.low_streak, kRelaxed);
  p.ddr_critical_streak.store(c.critical_streak, kRelaxed);
}

void note_trim_action(DdrCache& c, const char* action) { c.last_trim_action = action; }

uint64_t trim_ddr_cache(DdrCache& c, uint64_t frames, const char* reason) {
  const uint64_t removed = std::min(ddr_cached_frames(c), frames);
  if (removed == 0) return 0;
  remove_front_frames(c, removed);
  c.overwritten_frames += removed;
  c.trimmed_frames += removed;
  c.source_age_trim_frames += removed;
  ++c.trim_events;
  ++c.source_age_trim_events;
  const char* why = reason != nullptr ? reason : "trim";
  // The reason text decides the count: any reason containing "emergency" is counted as an
  // emergency rebase, so rewording one changes the statistics.
  if (std::string_view(why).find("emergency") != std::string_view::npos) {
    ++c.emergency_rebases;
    ++c.source_age_emergency_rebases;
  }
  if (c.published != nullptr) {
    LiveCachePublished& p = *c.published;
    p.source_age_trim_frames_total.store(c.source_age_trim_frames, kRelaxed);
    p.source_age_trim_events_total.store(c.source_age_trim_events, kRelaxed);
    p.source_age_emergency_rebase_total.store(c.source_age_emergency_rebases, kRelaxed);
  }
  note_trim_action(c, why);
  // A phase of 0.4 less 352 removed frames would be negative; the clamp starts the next read
  // exactly on the new front frame.
  c.phase = std::max(0.0, c.phase - static_cast<double>(removed));
  return removed;
}

// Surplus span frames are cut from the oldest end, where samples leave; missing ones are appended
// as filler at the newest end. Filler is dated as if its last frame had just arrived, and only
// with the governor enabled, so otherwise it stays out of the ages.
void reconcile_ddr_stamp_spans(DdrCache& c, int64_t now_us) {
  const uint64_t cached = ddr_cached_frames(c);
  uint64_t total = span_total(c);
  while (total > cached && !c.spans.empty()) {
    const uint64_t k = std::min<uint64_t>(c.spans.front().frames, total - cached);
    advance_span(c.spans.front(), k);
    if (c.spans.front().frames == 0) c.spans.pop_front();
    total -= k;
  }
  while (total < cached) {
    StampSpan filler;
    filler.frames = static_cast<uint32_t>(std::min(cached - total, kMaxSpanFrames));
    filler.live = c.governor.enabled;
    if (filler.live) {
      const int64_t start = now_us - std::llround(static_cast<double>(filler.frames) * kUsPerFrame);
      filler.start_us = start < 1 ? 0 : start;
      ++c.age.filler_live_spans;
    }
    c.spans.push_back(filler);
    total += filler.frames;
  }
}
