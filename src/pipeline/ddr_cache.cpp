#include "pipeline/ddr_cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr uint64_t kMaxSpanFrames = std::numeric_limits<uint32_t>::max();

void advance_span(StampSpan& span, uint64_t k) {
  span.source_frame_index += k;
  if (span.live && span.start_us > 0) span.start_us += std::llround(static_cast<double>(k) * span.us_per_frame);
  span.frames = static_cast<uint32_t>(span.frames - k);
}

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

void remove_front_frames(DdrCache& c, uint64_t frames) {
  c.samples.erase(c.samples.begin(), c.samples.begin() + static_cast<std::ptrdiff_t>(2 * frames));
  advance_front_spans(c, frames);
}

StampSpan span_for_block(DdrCache& c, const PcmBlockInfo& info, uint64_t frames, int64_t now_us) {
  StampSpan span;
  span.frames = static_cast<uint32_t>(std::min(frames, kMaxSpanFrames));
  span.source_frame_index = info.valid ? info.source_frame_index : 0;
  const bool native = info.valid && info.native_timestamp;
  span.live = native || c.governor.enabled;
  if (c.governor.enabled && !native) ++c.age.forced_live_spans;
  if (info.valid && info.timestamp_us >= 1) {
    span.start_us = static_cast<int64_t>(info.timestamp_us);
  } else {
    const int64_t back = span.live ? std::llround(static_cast<double>(span.frames) * kUsPerFrame) : 0;
    span.start_us = std::max<int64_t>(now_us - back, 0);
  }
  return span;
}

int16_t interpolate(const DdrCache& c, uint64_t frame, int channel, double frac) {
  const double s0 = c.samples[2 * frame + static_cast<uint64_t>(channel)];
  const double s1 = c.samples[2 * (frame + 1) + static_cast<uint64_t>(channel)];
  const long value = std::lround((s1 - s0) * frac + s0);
  return static_cast<int16_t>(std::clamp<long>(value, -32768, 32767));
}

}  // namespace

uint64_t ddr_cached_frames(const DdrCache& c) { return c.samples.size() / 2; }

void publish_ddr_stats(const DdrCache& c) {
  if (c.published == nullptr) return;
  LiveCachePublished& p = *c.published;
  const uint64_t cached = ddr_cached_frames(c);
  p.ddr_cache_frames.store(cached, kRelaxed);
  p.ddr_target_frames.store(c.target_frames, kRelaxed);
  p.ddr_error_frames.store(static_cast<int64_t>(cached) - static_cast<int64_t>(c.target_frames), kRelaxed);
  p.ddr_ratio.store(std::llround(c.ratio * 1000000.0), kRelaxed);
  p.ddr_ratio_target.store(std::llround(c.ratio_target * 1000000.0), kRelaxed);
  p.ddr_underflow_packets.store(c.underflow_packets, kRelaxed);
  p.ddr_continuity_packets.store(c.continuity_packets, kRelaxed);
  p.ddr_overwritten_frames.store(c.overwritten_frames, kRelaxed);
  p.ddr_target_ms.store(c.target_ms, kRelaxed);
  p.ddr_low_streak.store(c.low_streak, kRelaxed);
  p.ddr_critical_streak.store(c.critical_streak, kRelaxed);
}

void feed_ddr_cache(DdrCache& c, const PcmBlock& block, const PcmBlockInfo& info, int64_t now_us) {
  if (block.empty()) return;
  const uint64_t frames = block.size() / 2;
  c.samples.insert(c.samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(2 * frames));
  c.spans.push_back(span_for_block(c, info, frames, now_us));
  while (ddr_cached_frames(c) > c.hidden_cache_frames) {
    remove_front_frames(c, 1);
    ++c.overwritten_frames;
    c.last_trim_action = "legacy_max_cache_drop";
    c.phase = c.phase < 1.0 ? 0.0 : c.phase - 1.0;
  }
  if (c.governor.enabled && c.governor.target_frames != 0) apply_ddr_governor_trims(c, now_us);
  publish_ddr_stats(c);
}

uint64_t trim_ddr_cache(DdrCache& c, uint64_t frames, const char* reason) {
  const uint64_t removed = std::min(ddr_cached_frames(c), frames);
  if (removed == 0) return 0;
  remove_front_frames(c, removed);
  c.overwritten_frames += removed;
  c.trimmed_frames += removed;
  c.source_age_trim_frames += removed;
  ++c.trim_events;
  ++c.source_age_trim_events;
  const std::string why = reason != nullptr ? reason : "trim";
  if (why.find("emergency") != std::string::npos) {
    ++c.emergency_rebases;
    ++c.source_age_emergency_rebases;
  }
  if (c.published != nullptr) {
    LiveCachePublished& p = *c.published;
    p.wasapi_trimmed_frames.store(c.trimmed_frames, kRelaxed);
    p.wasapi_trim_events.store(c.trim_events, kRelaxed);
    p.wasapi_emergency_rebase_events.store(c.emergency_rebases, kRelaxed);
    p.source_age_trim_frames_total.store(c.source_age_trim_frames, kRelaxed);
    p.source_age_trim_events_total.store(c.source_age_trim_events, kRelaxed);
    p.source_age_emergency_rebase_total.store(c.source_age_emergency_rebases, kRelaxed);
  }
  c.last_trim_action = why;
  c.phase = std::max(0.0, c.phase - static_cast<double>(removed));
  return removed;
}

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

void reset_ddr_cache(DdrCache& c, bool source_generation_change) {
  c.samples.clear();
  c.spans.clear();
  if (!source_generation_change) return;
  c.phase = 0.0;
  c.prime_satisfied = false;
  const uint64_t forced = c.age.forced_live_spans, filler = c.age.filler_live_spans;
  c.age = SourceAgeStats{};
  c.age.forced_live_spans = forced;
  c.age.filler_live_spans = filler;
}

bool pull_ddr_packet_frames(DdrCache& c, std::vector<int16_t>& out, bool drain, int64_t now_us) {
  out.clear();
  update_ddr_rate_control(c);
  const uint64_t cached = ddr_cached_frames(c);
  const double need = static_cast<double>(kPacketFrames) * c.ratio + c.phase + 2.0;
  if (!c.prime_satisfied) {
    if (cached < std::max(c.target_frames, c.min_start_frames) + c.prime_headroom_frames) {
      ++c.prime_wait_count;
      return false;
    }
    c.prime_satisfied = true;
  }
  // Not rate controlled: the next 352 frames as they are, once there are 352.
  if (!c.rate_controlled) return cached >= kPacketFrames && take_ddr_tail_packet(c, out, now_us);
  if (cached < kInterpolationSafeFrames) return false;
  if (static_cast<double>(cached) <= need && !drain) return false;
  out.resize(2 * kPacketFrames);
  for (uint64_t i = 0; i < kPacketFrames; ++i) {
    const double pos = static_cast<double>(i) * c.ratio + c.phase;
    uint64_t frame = static_cast<uint64_t>(std::floor(pos));
    double frac = pos - static_cast<double>(frame);
    if (frame + 1 >= cached) {
      frame = cached - 2;
      frac = 1.0;
    }
    out[2 * i] = interpolate(c, frame, 0, frac);
    out[2 * i + 1] = interpolate(c, frame, 1, frac);
  }
  const double end = static_cast<double>(kPacketFrames) * c.ratio + c.phase;
  const uint64_t consumed = std::min<uint64_t>(static_cast<uint64_t>(std::floor(end)), cached);
  remove_front_frames(c, consumed);
  update_source_age_stats(c, now_us);
  c.phase = std::max(0.0, end - static_cast<double>(consumed));
  publish_ddr_stats(c);
  return true;
}

bool take_ddr_tail_packet(DdrCache& c, std::vector<int16_t>& out, int64_t now_us) {
  out.clear();
  const uint64_t frames = std::min(ddr_cached_frames(c), kPacketFrames);
  if (frames == 0) return false;
  out.assign(c.samples.begin(), c.samples.begin() + static_cast<std::ptrdiff_t>(2 * frames));
  out.resize(2 * kPacketFrames, 0);
  remove_front_frames(c, frames);
  update_source_age_stats(c, now_us);
  c.phase = 0.0;
  publish_ddr_stats(c);
  return true;
}
