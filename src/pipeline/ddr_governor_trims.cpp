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

// Whole microseconds, rounded down: 2646 frames give 60000.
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

// The pointer itself is kept, not a copy of the text, so action must be a string that outlives the
// cache, such as a literal.
void note_governor_outcome(DdrCache& c, const char* action) {
  c.governor_trims.cache_action = action;
  if (c.published != nullptr) c.published->governor_cache_action.store(action, kRelaxed);
}

// The decision standing asks for a trim (the local ladder trims whatever
// stands above its soft mark).
bool governor_asks_for_a_trim(const DdrCache& c) {
  if (!c.governor.graph_owned) return true;
  const int32_t action = c.decision != nullptr ? c.decision->action.load(kRelaxed) : 0;
  return action == static_cast<int32_t>(BufferGovernorAction::WasapiSoftTrimOnePacket) ||
         action == static_cast<int32_t>(BufferGovernorAction::WasapiHardTrimToTarget) ||
         action == static_cast<int32_t>(BufferGovernorAction::WasapiEmergencyRebaseToTarget);
}

// A trim of the governor's: the cache's trim, also counted as the governor's
// own, for its line.
void governor_trim(DdrCache& c, uint64_t frames, const char* reason) {
  // The trim runs first because it clamps the count to what is cached and updates
  // emergency_rebases, which is published below. When nothing was removed, the governor's record
  // keeps its previous reason.
  const uint64_t removed = trim_ddr_cache(c, frames, reason);
  if (removed == 0) return;
  ++c.governor_trims.events;
  c.governor_trims.frames += removed;
  note_governor_outcome(c, reason);
  if (c.published == nullptr) return;
  c.published->wasapi_trimmed_frames.store(c.governor_trims.frames, kRelaxed);
  c.published->wasapi_trim_events.store(c.governor_trims.events, kRelaxed);
  // Only the governor's trims are emergencies.
  c.published->wasapi_emergency_rebase_events.store(c.emergency_rebases, kRelaxed);
}

// Trims by how old the cached audio is, whatever its depth, but never below the target. The rungs
// are tried from the most severe down and only the first that matches acts.
void trim_for_source_age(DdrCache& c, int64_t now_us) {
  const DdrGovernorSettings& g = c.governor;
  const uint64_t cached = ddr_cached_frames(c);
  // Besides ending early, this keeps the unsigned cached - target_frames below from wrapping.
  if (g.target_frames >= cached) return;
  uint64_t frames = 0;
  const char* reason = nullptr;
  // This rung looks at the maximum, so a single old span is enough to cut the cache to its target;
  // the two milder rungs need the 95th percentile to be too old.
  if (frames_to_us(g.emergency_high_frames) < c.age.max_us) {
    frames = cached - g.target_frames;
    reason = "h11n_source_age_emergency_rebase_to_newest_target";
  } else if (frames_to_us(g.hard_high_frames) < c.age.p95_us) {
    const uint64_t target_us = frames_to_us(g.target_frames);
    const uint64_t excess_us = c.age.p95_us > target_us ? c.age.p95_us - target_us : 0;
    // Excess age is turned into whole packets, rounded down. With a target of 2646 frames (60000
    // us) and a p95 of 100000 us, the 40000 us excess is 1764 frames, cut to 5 packets or 1760
    // frames. An excess shorter than one packet gives 0 and no trim.
    const uint64_t excess_frames = excess_us * 44100 / 1000000 / kPacketFrames * kPacketFrames;
    frames = std::min(cached - g.target_frames, excess_frames);
    reason = "h11n_source_age_hard_trim_to_target";
  } else if (frames_to_us(g.soft_high_frames) < c.age.p95_us) {
    frames = std::min<uint64_t>(cached - g.target_frames, kPacketFrames);
    reason = "h11n_source_age_soft_trim_one_packet";
  } else {
    return;
  }
  if (frames > 0) governor_trim(c, frames, reason);
  // The trim removed the oldest frames, so the ages are measured again to describe what is left.
  update_source_age_stats(c, now_us);
}

// An action in the decision is not enough: the cache as it stands now must also be above that
// action's mark, since its depth may have changed after the decision was made. A mark of 0
// switches its rung off.
void trim_graph_owned(DdrCache& c) {
  const DdrGovernorSettings& g = c.governor;
  const uint64_t cached = ddr_cached_frames(c);
  const int32_t action = c.decision != nullptr ? c.decision->action.load(kRelaxed) : 0;
  const uint64_t order = c.decision != nullptr ? c.decision->trim_frames.load(kRelaxed) : 0;
  const uint64_t excess = excess_over_target(cached, g.target_frames);
  // An order is followed only while it leaves the target intact. With an excess of 800 frames, an
  // order of 500 removes 500, while an order of 1000, or none, removes 800.
  const uint64_t ordered_or_excess = (order != 0 && excess >= order) ? order : excess;
  if (action == static_cast<int32_t>(BufferGovernorAction::WasapiEmergencyRebaseToTarget) &&
      g.emergency_high_frames != 0 && g.emergency_high_frames < cached) {
    governor_trim(c, ordered_or_excess, "graph_owned_emergency_rebase");
  } else if (action == static_cast<int32_t>(BufferGovernorAction::WasapiHardTrimToTarget) &&
             g.hard_high_frames != 0 && g.hard_high_frames < cached) {
    governor_trim(c, ordered_or_excess, "graph_owned_hard_trim_to_target");
  } else if (action == static_cast<int32_t>(BufferGovernorAction::WasapiSoftTrimOnePacket) &&
             g.soft_high_frames != 0 && g.soft_high_frames < cached) {
    governor_trim(c, std::min<uint64_t>(order != 0 ? order : excess, kPacketFrames),
                   "graph_owned_soft_trim_one_packet");
  } else {
    note_trim_action(c, "graph_owned_observe_or_suspended");
  }
}

// Trims by depth alone, testing the highest mark first. With 5000 frames cached and a target of
// 2646, passing the hard or emergency mark removes all 2354 excess frames, while passing only the
// soft mark removes 352. A mark of 0 switches its rung off.
void trim_local_ladder(DdrCache& c) {
  const DdrGovernorSettings& g = c.governor;
  const uint64_t cached = ddr_cached_frames(c);
  const uint64_t excess = excess_over_target(cached, g.target_frames);
  if (g.emergency_high_frames != 0 && g.emergency_high_frames < cached) {
    governor_trim(c, excess, "emergency_rebase");
  } else if (g.hard_high_frames != 0 && g.hard_high_frames < cached) {
    governor_trim(c, excess, "hard_trim_to_target");
  } else if (g.soft_high_frames != 0 && g.soft_high_frames < cached) {
    governor_trim(c, std::min<uint64_t>(excess, kPacketFrames), "soft_trim_one_packet");
  } else {
    // Replaces only the cache's last action; the governor's own record still names its last trim.
    note_trim_action(c, "observe");
  }
}

}  // namespace

// The spans are reconciled first so that they cover exactly the cached frames. Each dated live
// span then adds two ages, those of its first and last frame, so the percentiles weigh spans
// equally, however many frames they hold.
void update_source_age_stats(DdrCache& c, int64_t now_us) {
  reconcile_ddr_stamp_spans(c, now_us);
  SourceAgeStats& a = c.age;
  a.total_spans = c.spans.size();
  a.live_spans = 0;
  a.max_us = 0;
  std::vector<uint64_t> ages;
  ages.reserve(2 * c.spans.size());  // one allocation, not one for every doubling
  bool first = true;
  for (const StampSpan& s : c.spans) {
    if (!s.live) continue;
    ++a.live_spans;
    // A start of 0 marks an unknown capture time and would read as an enormous age. The frame
    // check also protects the frames - 1 below from wrapping.
    if (s.frames == 0 || s.start_us <= 0) continue;
    // A stamp later than now_us counts as age 0; without the clamp, the cast to unsigned would
    // turn it into a huge age and set off an emergency trim.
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
  // With no dated span the ages become 0, which cannot exceed any mark, so trim_for_source_age
  // does nothing.
  if (ages.empty()) {
    a.signal_valid = false;
    a.p50_us = a.p95_us = a.max_us = 0;
    return;
  }
  std::sort(ages.begin(), ages.end());
  const size_t n = ages.size();
  a.signal_valid = true;
  // A single span gives two ages, and both indices are then 1: p50 and p95 are each the age of its
  // first frame. With 40 ages the indices are 20 and 38.
  a.p50_us = ages[n / 2];
  a.p95_us = ages[std::min(n * 95 / 100, n - 1)];
  publish_source_age(c);
}

void apply_ddr_governor_trims(DdrCache& c, int64_t now_us) {
  // The statistics must be fresh before this point, as the age rungs read them.
  update_source_age_stats(c, now_us);
  // A capture's cache leaps when a burst the sound server held back arrives
  // for a sender that is owed it, and its frames arrive old: trimming them
  // would cut the audio the sender is about to take. Only a level that
  // stands above the soft mark, once bursts caught up, is trimmed.
  if (c.rate_controlled &&
      capture_standing_level(c.rate_loop, c.target_frames) <= static_cast<double>(c.governor.soft_high_frames)) {
    const bool held_back = ddr_cached_frames(c) > c.governor.soft_high_frames;
    note_trim_action(c, held_back ? "capture_burst_observe" : "observe");
    // The governor's record changes only if a trim was really asked for and withheld; a deep cache
    // alone changes just the last action.
    if (held_back && governor_asks_for_a_trim(c)) note_governor_outcome(c, "capture_burst_observe");
    publish_ddr_stats(c);
    return;
  }
  // Age comes first, and under either kind of governor. The depth rungs count the cache again
  // afterwards, so they act only on what the age trim left.
  trim_for_source_age(c, now_us);
  if (c.governor.graph_owned) {
    trim_graph_owned(c);
  } else {
    trim_local_ladder(c);
  }
  publish_ddr_stats(c);
}
