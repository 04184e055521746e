#pragma once
// The live cache's records, and the primitives that the cache, its rate
// control and the governor's trims share. Private to the audio worker
// thread, as the cache is.
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "pipeline/capture_rate_loop.h"
#include "pipeline/sinc_interpolator.h"
#include "pipeline/stream_handle.h"

inline constexpr double kUsPerFrame = 1000000.0 / 44100.0;
inline constexpr uint64_t kPacketFrames = 352;
// The most frames one stamp span counts.
inline constexpr uint64_t kMaxSpanFrames = std::numeric_limits<uint32_t>::max();
// One packet plus the frames the interpolation kernel reads ahead.
inline constexpr uint64_t kInterpolationSafeFrames = kPacketFrames + kSincHalfTaps;

struct StampSpan {
  uint64_t source_frame_index = 0;
  uint32_t frames = 0;
  int64_t start_us = 0;  // capture time of the span's first cached frame
  double us_per_frame = kUsPerFrame;
  bool live = false;  // carries a usable capture time for source-age statistics
};

struct SourceAgeStats {
  bool signal_valid = false;
  uint64_t p50_us = 0, p95_us = 0, max_us = 0;
  uint64_t live_spans = 0, total_spans = 0;
  uint64_t forced_live_spans = 0, filler_live_spans = 0;
  uint64_t oldest_live_frame_index = 0, newest_live_frame_index = 0;
};

// The WASAPI latency governor as the worker fixed it at its start.
struct DdrGovernorSettings {
  bool enabled = false;
  bool graph_owned = false;
  uint64_t target_frames = 0, soft_high_frames = 0, hard_high_frames = 0, emergency_high_frames = 0;
};

// The governor's own trims, apart from those of a re-prime or a sender clock
// jump: what its ten-second line reports. `cache_action` is the reason of
// the last of them, or "capture_burst_observe" when the cache last held back
// a burst instead of a trim the governor asked for; "observe" before either.
struct GovernorTrimRecord {
  uint64_t events = 0, frames = 0;
  const char* cache_action = "observe";
};

struct DdrCache {
  // Only a source on a clock of its own (loopback capture) is read at the rate
  // control's ratio. A file or the tone shares the sender's clock: its ratio
  // stays exactly 1 and its packets are its own samples, bit for bit; the
  // bridge's pacing keeps the cache's level.
  bool rate_controlled = true;
  std::deque<int16_t> samples;
  std::deque<StampSpan> spans;
  double phase = 0.0;  // fractional read position in source frames, never negative
  double ratio = 1.0;  // source frames consumed per output frame
  double ratio_target = 1.0;
  CaptureRateLoop rate_loop;
  // The kSincHalfTaps frames just before the front that the kernel reaches
  // back to: silence before a source's first frame.
  std::vector<int16_t> kernel_history = std::vector<int16_t>(2 * kSincHalfTaps, 0);
  std::vector<int16_t> kernel_window;  // one pull's input, kept for its capacity
  uint32_t live_target_config_ms = 60;
  uint64_t target_frames = 2646;
  uint32_t target_ms = 60;
  uint64_t min_start_frames = 2646;
  uint32_t min_start_ms = 60;
  // Frames the startup gate waits for on top of its floor: the packets the
  // worker's first production moves at once into the sender's queue. Without
  // them the cache would start that far below its target, and the rate
  // control would then refill it by stretching the audio for seconds.
  uint64_t prime_headroom_frames = 0;
  uint64_t hidden_cache_frames = 352800;
  DdrGovernorSettings governor;
  uint32_t low_streak = 0, critical_streak = 0, above_count = 0;
  int64_t error_frames = 0;
  bool prime_satisfied = false;
  uint64_t prime_wait_count = 0;
  // How often the startup gate opened: once at the start, and again after
  // each re-prime (a re-bind, or a gap the source cannot win back).
  uint64_t prime_openings = 0;
  // A lump the path handed over at once after a re-prime, met by the gate or
  // dropped as a burst: the frames it held beyond what the cache keeps,
  // kept until the path delivers again, the path's delivery before, and the
  // trim's reason (see open_prime_gate, drop_burst_after_reprime).
  uint64_t lump_frames = 0;
  int64_t lump_at_us = 0;
  const char* lump_why = "";
  uint64_t overwritten_frames = 0;
  uint64_t trimmed_frames = 0, trim_events = 0, emergency_rebases = 0;
  uint64_t source_age_trim_frames = 0, source_age_trim_events = 0, source_age_emergency_rebases = 0;
  uint64_t underflow_packets = 0, continuity_packets = 0;  // never incremented: no filler packet is made
  std::string last_trim_action = "none";
  GovernorTrimRecord governor_trims;
  SourceAgeStats age;
  // Where the figures go; either may be null (tests).
  LiveCachePublished* published = nullptr;
  GovernorDecisionFields* decision = nullptr;
};

[[nodiscard]] uint64_t ddr_cached_frames(const DdrCache& cache);
// What the startup gate waits for: the target (at least its floor) and the
// packets the first production moves on at once.
[[nodiscard]] uint64_t ddr_prime_gate_frames(const DdrCache& cache);
// Drops the `frames` oldest cached frames (the caller knows that many are
// cached) and moves the front span past them.
void remove_front_frames(DdrCache& cache, uint64_t frames);
// Removes up to `frames` of the oldest frames; returns how many it removed.
// Counted in the cache's totals of every trim, whatever made it.
uint64_t trim_ddr_cache(DdrCache& cache, uint64_t frames, const char* reason);
// What the cache last did about its depth (a trim's reason, or why it held
// back); `action` is a text that lives for good.
void note_trim_action(DdrCache& cache, const char* action);
void reconcile_ddr_stamp_spans(DdrCache& cache, int64_t now_us);
void publish_ddr_stats(const DdrCache& cache);
