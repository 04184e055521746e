#include "pipeline/ddr_cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pipeline/ddr_governor_trims.h"
#include "pipeline/ddr_rate_control.h"
#include "pipeline/live_cache_reprime.h"

namespace {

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

// The kernel's input for a pull that reads up to cache frame `frames` - 1:
// the history, then the cached frames, then silence past the cache's end
// (only when draining).
void fill_kernel_window(DdrCache& c, uint64_t frames) {
  const uint64_t from_cache = std::min(frames, ddr_cached_frames(c));
  c.kernel_window.assign(c.kernel_history.begin(), c.kernel_history.end());
  c.kernel_window.insert(c.kernel_window.end(), c.samples.begin(),
                         c.samples.begin() + static_cast<std::ptrdiff_t>(2 * from_cache));
  c.kernel_window.resize(2 * (kSincHalfTaps + frames), 0);
}

// After `consumed` frames left the front: the frames just before the new front.
void keep_kernel_history(DdrCache& c, uint64_t consumed) {
  const auto first = c.kernel_window.begin() + static_cast<std::ptrdiff_t>(2 * consumed);
  std::copy(first, first + static_cast<std::ptrdiff_t>(2 * kSincHalfTaps), c.kernel_history.begin());
}

}  // namespace

void feed_ddr_cache(DdrCache& c, const PcmBlock& block, const PcmBlockInfo& info, int64_t now_us) {
  if (block.empty()) return;
  const uint64_t frames = block.size() / 2;
  settle_prime_lump(c, frames, now_us);
  c.samples.insert(c.samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(2 * frames));
  c.spans.push_back(span_for_block(c, info, frames, now_us));
  note_capture_delivery(c.rate_loop, frames, now_us, info.captured_us != 0 ? info.captured_us : now_us);
  while (ddr_cached_frames(c) > c.hidden_cache_frames) {
    remove_front_frames(c, 1);
    ++c.overwritten_frames;
    note_trim_action(c, "legacy_max_cache_drop");
    c.phase = c.phase < 1.0 ? 0.0 : c.phase - 1.0;
  }
  // Until the startup gate opens the cache also holds the packets the first
  // production hands on at once; trimming those would keep the gate shut.
  if (c.governor.enabled && c.governor.target_frames != 0 && c.prime_satisfied) apply_ddr_governor_trims(c, now_us);
  publish_ddr_stats(c);
}

void reset_ddr_cache(DdrCache& c, bool source_generation_change) {
  c.samples.clear();
  c.spans.clear();
  c.lump_frames = 0;
  if (!source_generation_change) return;
  c.phase = 0.0;
  c.prime_satisfied = false;
  const CaptureRateLoop kept = c.rate_loop;
  c.rate_loop = CaptureRateLoop{};
  // The cache is primed afresh, so what the old level asked for on top of
  // the device's rate (up to a thousand ppm while frames lost were won
  // back) is owed no more: left to slew back at its pace, the ratio would
  // fill or drain the cache for seconds while the first windows set the
  // level it holds.
  c.rate_loop.device_ppm = kept.device_ppm;
  c.rate_loop.target_ppm = kept.device_ppm;
  c.ratio = c.ratio_target = 1.0 + kept.device_ppm * 1e-6;
  std::fill(c.kernel_history.begin(), c.kernel_history.end(), int16_t{0});
  const uint64_t forced = c.age.forced_live_spans, filler = c.age.filler_live_spans;
  c.age = SourceAgeStats{};
  c.age.forced_live_spans = forced;
  c.age.filler_live_spans = filler;
}

void switch_ddr_cache_source(DdrCache& c, bool another_device) {
  reset_ddr_cache(c, true);
  if (!another_device) return;
  c.rate_loop.device_ppm = 0.0;
  c.rate_loop.target_ppm = 0.0;
  c.ratio = c.ratio_target = 1.0;
}

bool pull_ddr_packet_frames(DdrCache& c, std::vector<int16_t>& out, bool drain, int64_t now_us) {
  out.clear();
  uint64_t cached = ddr_cached_frames(c);
  if (!c.prime_satisfied) {
    if (cached < ddr_prime_gate_frames(c)) {
      ++c.prime_wait_count;
      return false;
    }
    open_prime_gate(c);
    cached = ddr_cached_frames(c);
  }
  // A source on the sender's own clock (file, tone): the next 352 frames as
  // they are, once there are 352.
  if (!c.rate_controlled) {
    if (cached < kPacketFrames) return false;
    update_ddr_rate_control(c, now_us);
    return take_ddr_tail_packet(c, out, now_us);
  }
  // The frames the kernel reads for a packet at the current ratio and phase.
  const auto needed_frames = [&c] {
    const double last = static_cast<double>(kPacketFrames - 1) * c.ratio + c.phase;
    return static_cast<uint64_t>(std::floor(last)) + kSincHalfTaps + 1;
  };
  // The rate control moves only with packets that are made, so its pace is
  // per second of audio, however often the worker asks; one frame of margin
  // covers the most its update can raise the reach.
  if (cached < kInterpolationSafeFrames || (cached < needed_frames() + 1 && !drain)) return false;
  update_ddr_rate_control(c, now_us);
  const uint64_t needed = needed_frames();
  out.resize(2 * kPacketFrames);
  fill_kernel_window(c, needed);
  read_stereo_sinc(c.kernel_window, c.phase + static_cast<double>(kSincHalfTaps), c.ratio, kPacketFrames, out.data());
  const double end = static_cast<double>(kPacketFrames) * c.ratio + c.phase;
  const uint64_t consumed = std::min<uint64_t>(static_cast<uint64_t>(std::floor(end)), cached);
  keep_kernel_history(c, consumed);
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
