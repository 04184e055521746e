/*
 * Holds 16-bit stereo between a producer and its reader in two stores. Submitted blocks are
 * measured, at times lengthened or shortened by one frame, and appended to the growing FIFO;
 * ingest_from_fifo then pulls frames through the core's stages, and read_block takes whole blocks
 * from the last one. The public functions on a SourceReservoir take its mutex themselves, while
 * those on the FIFO or the core take none and leave locking to the caller. A submit that stores
 * frames ends by signalling the event that wait_for_reservoir_input sleeps on.
 */
#include "pipeline/source_reservoir.h"

#include <algorithm>
#include <cmath>

#include "core/clock.h"
#include "core/env.h"
#include "platform/futex_word.h"

namespace {

constexpr uint64_t kSampleRate = 44100;
constexpr uint64_t kChannels = 2;

uint64_t at_least_one(uint64_t channels) { return channels < 2 ? 1 : channels; }

// Copies the queue sizes and limits into plain fields; a function that changes the queues must end
// with this call or the copies go stale.
void refresh(AdaptivePcmFifo& f) {
  f.hot_size = f.hot.size();
  f.cold_size = f.cold.size();
  f.capacity_snapshot = f.capacity;
  f.maximum_snapshot = f.maximum;
}

void refresh(HanoiCore& c) {
  for (size_t i = 0; i < 4; ++i) c.stage_sizes[i] = c.stages[i].size();
  c.capacity_snapshot = c.capacity;
}

uint64_t move_all(std::deque<int16_t>& from, std::deque<int16_t>& to) {
  const uint64_t n = from.size();
  to.insert(to.end(), from.begin(), from.end());
  from.clear();
  return n;
}

// What one block says about the source signal, measured before the lock.
struct BlockLevel {
  double sum_squares = 0.0;
  double peak = 0.0;
  uint64_t clips = 0;
  uint64_t non_finite = 0;
  bool quiet = false;
};

// The count must not be zero, since the RMS divides by it; submit_samples returns before that
// case.
BlockLevel measure_block(const int16_t* s, uint64_t count) {
  BlockLevel level;
  for (uint64_t i = 0; i < count; ++i) {
    const double x = static_cast<double>(s[i]) / 32768.0;
    if (!std::isfinite(x)) {
      ++level.non_finite;
      continue;
    }
    level.sum_squares += x * x;
    level.peak = std::max(level.peak, std::fabs(x));
    if (s[i] == 32767 || s[i] == -32768) ++level.clips;
  }
  const double rms = std::sqrt(level.sum_squares / static_cast<double>(count));
  // Both limits must hold: a peak under 0.006 means no sample beyond 196 in magnitude, so a single
  // click makes the block not quiet.
  level.quiet = rms < 0.002 && level.peak < 0.006;
  return level;
}

// Rate of the gentle correction for the level before this block, in ppm.
int32_t correction_rate(const SourceReservoir& r) {
  const uint64_t level = hanoi_core_frames(r.core) + adaptive_fifo_frames(r.fifo);
  const uint64_t target = std::max<uint64_t>(r.plan.cache_frames, 1323);
  const uint64_t tolerance = std::max<uint64_t>(target / 8, 352);
  // With a target of 8000 the tolerance is 1000: a level of 6500 gives 10, 5500 is more than a
  // quarter short and gives 20, 9500 gives -10, and 7000 to 9000 gives 0.
  if (level + tolerance < target) return level + target / 4 < target ? 20 : 10;
  if (target + tolerance < level) return -10;
  return 0;
}

// +1, -1 or 0 frames to edit in this block; keeps the fractional carry.
int correction_edit(SourceReservoir& r, int32_t rate, uint64_t frames) {
  // At 20 ppm a 441-frame block adds 0.00882, so the carry reaches one whole frame on the 114th
  // such block.
  r.correction_carry += static_cast<double>(rate) * static_cast<double>(frames) / 1000000.0;
  if (r.correction_carry >= 1.0) {
    r.correction_carry -= 1.0;
    return 1;
  }
  if (r.correction_carry <= -1.0) {
    r.correction_carry += 1.0;
    return -1;
  }
  return 0;
}

}  // namespace

AdaptivePcmFifo make_adaptive_pcm_fifo(uint64_t sample_rate, uint64_t channels) {
  AdaptivePcmFifo f;
  f.channels = at_least_one(channels);
  // For 44100 Hz stereo this gives a threshold and grow step of 22050 samples, a starting capacity
  // of 66150 and a maximum of 705600.
  f.cold_threshold = std::max(64 * f.channels, sample_rate * f.channels * 250 / 1000);
  f.capacity = std::max(2 * f.cold_threshold, sample_rate * f.channels * 750 / 1000);
  f.maximum = std::max(f.capacity, sample_rate * f.channels * 8);
  f.grow_step = f.cold_threshold;
  refresh(f);
  return f;
}

HanoiCore make_hanoi_core(uint64_t sample_rate, uint64_t channels) {
  HanoiCore c;
  c.channels = at_least_one(channels);
  c.capacity = sample_rate * c.channels * 8;
  refresh(c);
  return c;
}

void append_samples(AdaptivePcmFifo& f, const int16_t* samples, uint64_t count) {
  f.samples_appended += count;
  f.hot.insert(f.hot.end(), samples, samples + count);
  // New samples enter at the back of hot and its oldest spill into cold, so everything in cold is
  // older than everything in hot. Reading and dropping both rely on that order.
  while (f.hot.size() > f.cold_threshold) {
    f.cold.push_back(f.hot.front());
    f.hot.pop_front();
  }
  const auto held = [&f] { return static_cast<uint64_t>(f.hot.size() + f.cold.size()); };
  // Growth comes before loss: 70000 held samples raise a capacity of 66150 to 88200 in one step.
  // Only at the maximum does the next loop discard the oldest samples.
  while (f.capacity < held() && f.capacity < f.maximum) {
    f.capacity = std::min(f.capacity + f.grow_step, f.maximum);
    ++f.grow_events;
  }
  while (f.capacity < held()) {
    std::deque<int16_t>& oldest = f.cold.empty() ? f.hot : f.cold;
    oldest.pop_front();
    ++f.samples_dropped;
  }
  refresh(f);
}

std::vector<int16_t> read_samples(AdaptivePcmFifo& f, uint64_t count) {
  std::vector<int16_t> out;
  out.reserve(std::min<uint64_t>(count, f.hot.size() + f.cold.size()));
  // Cold first, because it holds the older samples. A short FIFO yields fewer than asked, not an
  // error.
  for (std::deque<int16_t>* q : {&f.cold, &f.hot}) {
    const uint64_t take = std::min<uint64_t>(count - out.size(), q->size());
    out.insert(out.end(), q->begin(), q->begin() + static_cast<std::ptrdiff_t>(take));
    q->erase(q->begin(), q->begin() + static_cast<std::ptrdiff_t>(take));
  }
  f.samples_read += out.size();
  refresh(f);
  return out;
}

uint64_t adaptive_fifo_frames(const AdaptivePcmFifo& f) {
  return (f.hot.size() + f.cold.size()) / at_least_one(f.channels);
}

// Returns the frames taken out of the FIFO, which may be fewer than asked; any that the cascade
// then drops over capacity are still counted.
uint64_t ingest_from_fifo(HanoiCore& c, AdaptivePcmFifo& f, uint64_t frames) {
  const std::vector<int16_t> moved = read_samples(f, frames * c.channels);
  if (moved.empty()) return 0;
  c.stages[0].insert(c.stages[0].end(), moved.begin(), moved.end());
  cascade_stages(c);
  return moved.size() / c.channels;
}

void cascade_stages(HanoiCore& c) {
  // The moves run in ascending order, so one call carries new samples all the way to stage 3 and
  // leaves the first three stages empty.
  c.moved_0_1 += move_all(c.stages[0], c.stages[1]);
  c.moved_1_2 += move_all(c.stages[1], c.stages[2]);
  c.moved_2_3 += move_all(c.stages[2], c.stages[3]);
  while (c.stages[3].size() > c.capacity) {
    c.stages[3].pop_front();
    ++c.samples_dropped;
  }
  refresh(c);
}

std::vector<int16_t> read_block(HanoiCore& c, uint64_t frames) {
  const uint64_t n = frames * c.channels;
  std::vector<int16_t> block;
  // All or nothing: with too few samples the block comes back empty and the core keeps what it
  // has.
  if (n != 0 && c.stages[3].size() >= n) {
    block.assign(c.stages[3].begin(), c.stages[3].begin() + static_cast<std::ptrdiff_t>(n));
    c.stages[3].erase(c.stages[3].begin(), c.stages[3].begin() + static_cast<std::ptrdiff_t>(n));
    c.samples_read += n;
  }
  refresh(c);
  return block;
}

// Undoes a read_block in the queue, provided nothing was read in between. The capacity is not
// applied here but at the next cascade, and samples_read keeps its count.
void return_block_to_front(HanoiCore& c, const std::vector<int16_t>& block) {
  c.stages[3].insert(c.stages[3].begin(), block.begin(), block.end());
  refresh(c);
}

uint64_t hanoi_core_frames(const HanoiCore& c) { return c.stages[3].size() / at_least_one(c.channels); }

void notify_reservoir_input(ReservoirInputSignal& signal) {
  signal.events.fetch_add(1);
  // A waiter counts itself before its sleep, which the kernel declines once
  // the count has moved; so a waiter not counted here cannot miss it.
  if (signal.sleepers.load() != 0) wake_word_sleepers(signal.events);
}

// The caller must load events_seen before it checks the reservoir for data; an input arriving
// after that check then changes the word and the sleep ends at once. The reason for waking is not
// reported, so the caller checks its own condition again.
void wait_for_reservoir_input(ReservoirInputSignal& signal, uint32_t events_seen, const StopFlag& stop) {
  signal.sleepers.fetch_add(1);
  (void)stop.wait_for_word_until_monotonic_ns(signal.events, events_seen, kNoDeadlineNs);
  signal.sleepers.fetch_sub(1);
}

bool ProducerDoneFlag::exchange(bool value) {
  // The value is stored before the signal, so a woken waiter already sees it.
  const bool was = done_.exchange(value);
  if (value) notify_reservoir_input(signal_);
  return was;
}

SourceReservoir::SourceReservoir()
    : fifo(make_adaptive_pcm_fifo(kSampleRate, kChannels)), core(make_hanoi_core(kSampleRate, kChannels)) {
  forensic.label = "disabled";
}

void init_source_reservoir(SourceReservoir& r) {
  std::lock_guard<std::mutex> lock(r.mutex);
  r.fifo = make_adaptive_pcm_fifo(kSampleRate, kChannels);
  r.core = make_hanoi_core(kSampleRate, kChannels);
  r.plan = ProfileCacheTarget{};
  r.correction_ppm = 0;
  r.correction_active = false;
  r.correction_carry = 0.0;
  r.level = ReservoirLevelSums{};
}

// Unlike init_source_reservoir, this keeps the queued audio and level sums; only the plan changes
// and the correction starts afresh.
void configure_source_reservoir(SourceReservoir& r, const ProfileCacheTarget& plan) {
  std::lock_guard<std::mutex> lock(r.mutex);
  r.plan = plan;
  r.correction_ppm = 0;
  r.correction_active = false;
  r.correction_carry = 0.0;
}

ProfileCacheTarget get_reservoir_cache_target(SourceReservoir& r) {
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.plan;
}

// Locks the non-recursive mutex, so code already holding it must call hanoi_core_frames instead.
uint64_t reservoir_core_frames(SourceReservoir& r) {
  std::lock_guard<std::mutex> lock(r.mutex);
  return hanoi_core_frames(r.core);
}

uint64_t reservoir_adaptive_frames(SourceReservoir& r) {
  std::lock_guard<std::mutex> lock(r.mutex);
  return adaptive_fifo_frames(r.fifo);
}

namespace {

void submit_samples(SourceReservoir& r, const int16_t* samples, uint64_t count, int64_t captured_us) {
  // A lone trailing sample has no partner; letting it in would put every
  // later left sample on the right for the rest of the session.
  count -= count % 2;
  if (count == 0) return;
  const BlockLevel level = measure_block(samples, count);
  const bool surgery = env_flag("ZEVADEZ_ENABLE_GENTLE_PLL_SAMPLE_SURGERY");
  const bool audible = env_flag("ZEVADEZ_GENTLE_PLL_ALLOW_AUDIBLE_EDITS");
  const uint64_t frames = count / 2;

  std::unique_lock<std::mutex> lock(r.mutex);
  r.level.sum_squares += level.sum_squares;
  r.level.samples += count;
  r.level.clip_samples += level.clips;
  r.level.non_finite_samples += level.non_finite;
  r.level.peak = std::max(r.level.peak, level.peak);

  const int32_t rate = count >= 128 ? correction_rate(r) : 0;
  // An edit needs the surgery flag, and on a block that is not quiet the audible flag as well.
  const bool active = rate != 0 && surgery && (level.quiet || audible);
  r.correction_active = active;
  r.correction_ppm = active ? rate : 0;
  int edit = 0;
  if (active && count >= 6) {
    edit = correction_edit(r, rate, frames);
  } else {
    // A block without active correction discards the fraction gathered so far, so an edit comes
    // only from an unbroken run of corrected blocks.
    r.correction_carry = 0.0;
  }

  uint64_t kept = count;
  if (edit < 0 && frames > 1) {
    // Shortening leaves out the block's last frame; lengthening, below, appends that frame a
    // second time.
    kept -= 2;
    r.dropped_frames.fetch_add(1);
  }
  append_samples(r.fifo, samples, kept);
  if (edit > 0) {
    append_samples(r.fifo, samples + 2 * frames - 2, 2);
    r.inserted_frames.fetch_add(1);
  }
  r.ingress_frames.fetch_add(kept / 2 + (edit > 0 ? 1 : 0));
  // The device time belongs to the block's first frame, so adding the block's duration gives the
  // time at its end. The length before any edit is used, and 0 means no device time.
  r.newest_captured_ns = captured_us > 0 ? captured_us * 1000 + media_frames_to_ns(frames) : 0;
  // Unlocked before the signal so that a woken reader does not run straight into a held mutex.
  lock.unlock();
  notify_reservoir_input(r.input);
}

}  // namespace

void submit_pcm_to_reservoir(SourceReservoir& r, const std::vector<int16_t>& block) {
  submit_samples(r, block.data(), block.size(), 0);
}

void submit_pcm_to_reservoir(SourceReservoir& r, const int16_t* samples, uint64_t count) {
  submit_samples(r, samples, count, 0);
}

void submit_captured_pcm_to_reservoir(SourceReservoir& r, const std::vector<int16_t>& block, int64_t captured_us) {
  submit_samples(r, block.data(), block.size(), captured_us);
}

// Sizes are printed in samples, not frames, and are read without a lock.
std::string format_topology_buffer_stats(const std::string& prefix, const AdaptivePcmFifo& fifo, const HanoiCore& core) {
  return prefix + ": adaptive_hot=" + std::to_string(fifo.hot.size()) + " adaptive_cold=" +
         std::to_string(fifo.cold.size()) + " adaptive_cap=" + std::to_string(fifo.capacity) +
         " adaptive_grow_events=" + std::to_string(fifo.grow_events) + " hanoi_core=" +
         std::to_string(core.stages[3].size()) + " hanoi_cap=" + std::to_string(core.capacity) +
         " hanoi_core_reads=" + std::to_string(core.samples_read);
}
