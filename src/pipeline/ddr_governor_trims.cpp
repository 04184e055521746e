// Source-age statistics and the WASAPI latency governor's trims of the live
// cache. Trims only ever remove the oldest cached frames, before encoding, so
// the RTP timestamp keeps its 352-frame step.
#include <algorithm>
#include <cmath>
#include <vector>

#include "fsm/buffer_governor.h"
#include "pipeline/ddr_cache_state.h"
#include "pipeline/ddr_governor_trims.h"
#include "pipeline/ddr_rate_control.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

uint64_t frames_to_us(uint64_t frames) { return frames * 1000000 / 44100; }

void publish_source_age(const DdrCache& c) {
  if (c.published == nullptr) return;
  c.published->source_age_p50_us.store(c.age.p50_us, kRelaxed);
  c.published->source_age_p95_us.store(c.age.p95_us, kRelaxed);
  c.published->source_age_max_us.store(c.age.max_us, kRelaxed);
  c.published->oldest_live_frame_index.store(c.age.oldest_live_frame_index, kRelaxed);
  c.published->newest_live_frame_index.store(c.age.newest_live_frame_index, kRelaxed);
}

uint64_t excess_over_target(uint64_t cached, uint64_t target) { return cached > target ? cached - target : 0; }

// How deep the cache stands for the ladders, and what a trim to the target
// takes: a capture's cache leaps and sags with the bursts the sender is owed
// or catching up on, so its standing level says both; any other cache's
// frames do.
struct Depth {
  uint64_t frames = 0;
  uint64_t excess = 0;
};

Depth judged_depth(const DdrCache& c, double standing) {
  const uint64_t cached = ddr_cached_frames(c);
  if (!c.rate_controlled) return Depth{cached, excess_over_target(cached, c.governor.target_frames)};
  const auto frames = static_cast<uint64_t>(std::llround(std::max(0.0, standing)));
  return Depth{frames, std::min(cached, excess_over_target(frames, c.governor.target_frames))};
}

// The ladder's reason when it trimmed, else null.
const char* trim_for_source_age(DdrCache& c, const Depth& depth, int64_t now_us) {
  const DdrGovernorSettings& g = c.governor;
  if (depth.excess == 0) return nullptr;
  uint64_t frames = 0;
  const char* reason = nullptr;
  if (frames_to_us(g.emergency_high_frames) < c.age.max_us) {
    frames = depth.excess;
    reason = "h11n_source_age_emergency_rebase_to_newest_target";
  } else if (frames_to_us(g.hard_high_frames) < c.age.p95_us) {
    // The ages lag a capture's level by the seconds their frames stay: a
    // capture is trimmed by what its level stands above the target.
    const uint64_t target_us = frames_to_us(g.target_frames);
    const uint64_t excess_us = c.age.p95_us > target_us ? c.age.p95_us - target_us : 0;
    const uint64_t excess_frames = excess_us * 44100 / 1000000 / kPacketFrames * kPacketFrames;
    frames = c.rate_controlled ? depth.excess : std::min(depth.excess, excess_frames);
    reason = "h11n_source_age_hard_trim_to_target";
  } else if (frames_to_us(g.soft_high_frames) < c.age.p95_us) {
    frames = std::min<uint64_t>(depth.excess, kPacketFrames);
    reason = "h11n_source_age_soft_trim_one_packet";
  } else {
    return nullptr;
  }
  if (frames > 0) trim_ddr_cache(c, frames, reason);
  update_source_age_stats(c, now_us);
  return frames > 0 ? reason : nullptr;
}

// The trim's reason, or why none was made: the cache's last trim action.
const char* outcome(DdrCache& c, const char* what) {
  c.last_trim_action = what;
  return what;
}

const char* trim_graph_owned(DdrCache& c, const Depth& depth) {
  const DdrGovernorSettings& g = c.governor;
  const uint64_t cached = depth.frames;
  const int32_t action = c.decision != nullptr ? c.decision->action.load(kRelaxed) : 0;
  const uint64_t order = c.decision != nullptr ? c.decision->trim_frames.load(kRelaxed) : 0;
  const uint64_t excess = depth.excess;
  const uint64_t ordered_or_excess = (order != 0 && excess >= order) ? order : excess;
  const char* reason = "graph_owned_observe_or_suspended";
  uint64_t frames = 0;
  if (action == static_cast<int32_t>(BufferGovernorAction::WasapiEmergencyRebaseToTarget) &&
      g.emergency_high_frames != 0 && g.emergency_high_frames < cached) {
    frames = ordered_or_excess;
    reason = "graph_owned_emergency_rebase";
  } else if (action == static_cast<int32_t>(BufferGovernorAction::WasapiHardTrimToTarget) &&
             g.hard_high_frames != 0 && g.hard_high_frames < cached) {
    frames = ordered_or_excess;
    reason = "graph_owned_hard_trim_to_target";
  } else if (action == static_cast<int32_t>(BufferGovernorAction::WasapiSoftTrimOnePacket) &&
             g.soft_high_frames != 0 && g.soft_high_frames < cached) {
    frames = std::min<uint64_t>(order != 0 ? order : excess, kPacketFrames);
    reason = "graph_owned_soft_trim_one_packet";
  }
  if (frames == 0) return outcome(c, reason);
  trim_ddr_cache(c, frames, reason);
  return reason;
}

const char* trim_local_ladder(DdrCache& c, const Depth& depth) {
  const DdrGovernorSettings& g = c.governor;
  const uint64_t cached = depth.frames;
  const uint64_t excess = depth.excess;
  const char* reason = "observe";
  uint64_t frames = 0;
  if (g.emergency_high_frames != 0 && g.emergency_high_frames < cached) {
    frames = excess;
    reason = "emergency_rebase";
  } else if (g.hard_high_frames != 0 && g.hard_high_frames < cached) {
    frames = excess;
    reason = "hard_trim_to_target";
  } else if (g.soft_high_frames != 0 && g.soft_high_frames < cached) {
    frames = std::min<uint64_t>(excess, kPacketFrames);
    reason = "soft_trim_one_packet";
  }
  if (frames == 0) return outcome(c, reason);
  trim_ddr_cache(c, frames, reason);
  return reason;
}

void publish_trim_outcome(DdrCache& c, const char* what, bool trimmed, double standing) {
  if (c.published != nullptr) {
    c.published->governor_trim_outcome.store(what, kRelaxed);
    if (trimmed) c.published->governor_last_trim.store(what, kRelaxed);
    c.published->governor_standing_frames.store(static_cast<uint64_t>(std::max(0.0, std::round(standing))), kRelaxed);
  }
  publish_ddr_stats(c);
}

}  // namespace

void update_source_age_stats(DdrCache& c, int64_t now_us) {
  reconcile_ddr_stamp_spans(c, now_us);
  SourceAgeStats& a = c.age;
  a.total_spans = c.spans.size();
  a.live_spans = 0;
  a.max_us = 0;
  std::vector<uint64_t> ages;
  bool first = true;
  for (const StampSpan& s : c.spans) {
    if (!s.live) continue;
    ++a.live_spans;
    if (s.frames == 0 || s.start_us <= 0) continue;
    const int64_t first_age = std::max<int64_t>(0, now_us - s.start_us);
    const int64_t last_age = std::max<int64_t>(
        0, now_us - s.start_us - std::llround(static_cast<double>(s.frames - 1) * s.us_per_frame));
    ages.push_back(static_cast<uint64_t>(first_age));
    ages.push_back(static_cast<uint64_t>(last_age));
    a.max_us = std::max(a.max_us, static_cast<uint64_t>(first_age));
    if (first) a.oldest_live_frame_index = s.source_frame_index;
    first = false;
    a.newest_live_frame_index = s.source_frame_index + s.frames - 1;
  }
  if (ages.empty()) {
    a.signal_valid = false;
    a.p50_us = a.p95_us = a.max_us = 0;
    return;
  }
  std::sort(ages.begin(), ages.end());
  const size_t n = ages.size();
  a.signal_valid = true;
  a.p50_us = ages[n / 2];
  a.p95_us = ages[std::min(n * 95 / 100, n - 1)];
  publish_source_age(c);
}

void apply_ddr_governor_trims(DdrCache& c, int64_t now_us) {
  update_source_age_stats(c, now_us);
  // A capture's cache leaps when a burst the sound server held back arrives
  // for a sender that is owed it, and its frames arrive old: trimming them
  // would cut the audio the sender is about to take. Only a level that
  // stands above the soft mark against the target, once bursts caught up,
  // is trimmed.
  const double standing = c.rate_controlled ? capture_standing_level(c.rate_loop, c.target_frames)
                                            : static_cast<double>(ddr_cached_frames(c));
  if (c.rate_controlled && standing <= static_cast<double>(c.governor.soft_high_frames)) {
    publish_trim_outcome(c, outcome(c, "capture_burst_observe"), false, standing);
    return;
  }
  const uint64_t events_before = c.trim_events;
  const uint64_t trimmed_before = c.trimmed_frames;
  const char* by_age = trim_for_source_age(c, judged_depth(c, standing), now_us);
  const uint64_t events_after_age = c.trim_events;
  // The depth ladder judges what the age's trim left.
  const double left = standing - static_cast<double>(c.trimmed_frames - trimmed_before);
  const Depth depth = judged_depth(c, left);
  const char* by_depth = c.governor.graph_owned ? trim_graph_owned(c, depth) : trim_local_ladder(c, depth);
  if (c.rate_controlled) note_capture_trim(c.rate_loop, c.trimmed_frames - trimmed_before);
  // A depth that asked for nothing after the age's trim: the line names the
  // trim that was made.
  const bool depth_trimmed = c.trim_events != events_after_age;
  publish_trim_outcome(c, by_age != nullptr && !depth_trimmed ? by_age : by_depth, c.trim_events != events_before,
                       standing);
}
