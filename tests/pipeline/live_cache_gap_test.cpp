// A governed capture after a gap it cannot win back, on a stepped clock: a
// device on the sender's clock feeds 10 ms blocks a few milliseconds late at
// random for a minute, then a gap: the sound card suspended (its frames never
// come) for anything from a few milliseconds to 5 s, a re-bind to a new
// capture source (the cache starts afresh), or the capture path stalled for
// 900 ms (its frames then come at once). The sender's packet clock gives up
// what the receiver can no longer play; a gap of any length that takes more
// than a quarter of the target from the cache primes it again. The cache must
// be back where it stood before the gap (or nearer its target) within 5 s of
// the gap's end and the sender as punctual as before the gap, with no clock
// reset after it, for the nine minutes that follow (support/live_capture_sim.h
// runs the worker and the sender). The suspends lie just under and over each
// bound: a loss of a quarter of the target (one 10 ms block of the device,
// two), the idle sender's half second of lateness (about 580 ms with the
// cushion), and the second the device and the sender are waited for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "support/simulated_device.h"
#include "support/live_capture_sim.h"

namespace live_cache_gap_test {

constexpr uint64_t kBlockFrames = live_capture_sim::kDeviceBlockFrames;
constexpr int64_t kGapAtMs = 60'000;
constexpr int64_t kEndMs = 600'000;  // nine minutes after the gap
constexpr int64_t kJudgedBeforeFromMs = 30'000;  // the loop's own start has settled
constexpr int64_t kSettleMs = 5'000;             // after the gap's end
constexpr double kLevelShare = 0.25;             // of the target

enum class Gap { Suspend, Rebind, Stall };

struct GapCase {
  const char* name;
  Gap gap;
  int64_t gap_ms;  // how long the device makes no frames, or the path holds them
  uint64_t reprimes;  // how often the cache is primed again
};

// Each second's figures: the median level, packets sent late, clock resets.
struct Second {
  uint64_t level = 0;
  uint64_t late = 0, resets = 0;
};

struct GapRun {
  std::vector<Second> seconds;
  uint64_t target = 0;
  uint64_t reprimes = 0;
};

// A small generator of its own, so every run draws the same lateness.
struct Block {
  uint64_t index = 0;
  int64_t made_us = 0;
  int64_t arrival_ms = 0;
};

GapRun simulate(const GapCase& c) {
  live_capture_sim::CaptureSession session;
  const PcmBlock silence(2 * kBlockFrames, 0);
  const int64_t gap_end_ms = kGapAtMs + c.gap_ms;
  GapRun run;
  live_capture_sim::Lateness lateness{4242};
  std::deque<Block> on_the_way;
  uint64_t device_frames = 0;
  std::vector<uint64_t> levels;
  Second second;
  for (int64_t ms = 0; ms < kEndMs; ++ms) {
    const int64_t now_us = 1'000'000 + ms * 1000;
    if (c.gap == Gap::Rebind && ms == kGapAtMs) {
      // What the worker and the handle do when the source generation changes.
      on_the_way.clear();
      switch_ddr_cache_source(session.cache, false);
    }
    const bool in_gap = ms >= kGapAtMs && ms < gap_end_ms;
    while (static_cast<int64_t>((device_frames + kBlockFrames) * 1000 / 44100) <= ms) {
      const Block block{device_frames, now_us, ms + lateness.next_ms(3)};
      device_frames += kBlockFrames;
      if (in_gap && c.gap == Gap::Suspend) continue;  // made by no one
      on_the_way.push_back(block);
      if (in_gap && c.gap == Gap::Stall) on_the_way.back().arrival_ms = gap_end_ms;
    }
    while (!on_the_way.empty() && on_the_way.front().arrival_ms <= ms) {
      const Block& b = on_the_way.front();
      PcmBlockInfo info{b.index, static_cast<uint32_t>(kBlockFrames), static_cast<uint64_t>(b.made_us), true, true};
      info.captured_us = b.made_us;
      feed_ddr_cache(session.cache, silence, info, now_us);
      on_the_way.pop_front();
    }
    const live_capture_sim::Step step = session.step(now_us);
    second.late += step.late;
    second.resets += step.resets;
    levels.push_back(ddr_cached_frames(session.cache));
    if (levels.size() == 1000) {
      std::nth_element(levels.begin(), levels.begin() + 500, levels.end());
      second.level = levels[500];
      run.seconds.push_back(second);
      second = Second{};
      levels.clear();
    }
  }
  run.target = session.cache.target_frames;
  run.reprimes = session.reprimes();
  return run;
}

class LiveCacheGapTest : public testing::TestWithParam<GapCase> {};

TEST_P(LiveCacheGapTest, TheCushionReturnsWithinFiveSecondsAndStays) {
  const GapCase& c = GetParam();
  const GapRun run = simulate(c);
  const auto first_judged = static_cast<size_t>((kGapAtMs + c.gap_ms + kSettleMs + 999) / 1000);
  const auto first_reset_free = static_cast<size_t>((kGapAtMs + c.gap_ms) / 1000 + 1);
  const double margin = kLevelShare * static_cast<double>(run.target);
  EXPECT_EQ(run.reprimes, c.reprimes);
  uint64_t late_before = 0, level_before_low = UINT64_MAX, level_before_high = 0;
  for (size_t s = kJudgedBeforeFromMs / 1000; s < kGapAtMs / 1000; ++s) {
    late_before = std::max(late_before, run.seconds[s].late);
    level_before_low = std::min(level_before_low, run.seconds[s].level);
    level_before_high = std::max(level_before_high, run.seconds[s].level);
  }
  std::string trace;  // level/late/resets of each second from just before the gap
  uint64_t late_after = 0, resets_after = 0, level_after_low = UINT64_MAX, level_after_high = 0;
  for (size_t s = kGapAtMs / 1000 - 2; s < run.seconds.size(); ++s) {
    const Second& second = run.seconds[s];
    if (s < kGapAtMs / 1000 + 20) {
      trace += " " + std::to_string(s) + "s:" + std::to_string(second.level) + "/" + std::to_string(second.late) +
               "/" + std::to_string(second.resets);
    }
    if (s >= first_reset_free) resets_after += second.resets;
    if (s < first_judged) continue;
    late_after = std::max(late_after, second.late);
    level_after_low = std::min(level_after_low, second.level);
    level_after_high = std::max(level_after_high, second.level);
    // Back where it stood before the gap, or nearer its target: the cache
    // stands below its target by about the packets the sender holds.
    EXPECT_GE(static_cast<double>(second.level), static_cast<double>(std::min(level_before_low, run.target)) - margin)
        << "second " << s << "; level/late/resets a second:" << trace;
    EXPECT_LE(static_cast<double>(second.level), static_cast<double>(std::max(level_before_high, run.target)) + margin)
        << "second " << s << "; level/late/resets a second:" << trace;
  }
  EXPECT_LE(late_after, late_before) << "level/late/resets a second:" << trace;
  EXPECT_EQ(resets_after, 0u) << "level/late/resets a second:" << trace;
  std::printf("[ gap ] %s: before the gap level %llu..%llu frames, %llu late a second at most; from %zu s on level "
              "%llu..%llu (target %llu), %llu late a second at most, %llu clock resets after the gap, %llu re-primes;"
              " level/late/resets a second:%s\n",
              c.name, static_cast<unsigned long long>(level_before_low),
              static_cast<unsigned long long>(level_before_high), static_cast<unsigned long long>(late_before),
              first_judged, static_cast<unsigned long long>(level_after_low),
              static_cast<unsigned long long>(level_after_high), static_cast<unsigned long long>(run.target),
              static_cast<unsigned long long>(late_after), static_cast<unsigned long long>(resets_after),
              static_cast<unsigned long long>(run.reprimes), trace.c_str());
}

INSTANTIATE_TEST_SUITE_P(Gaps, LiveCacheGapTest,
                         testing::Values(GapCase{"suspend_4s", Gap::Suspend, 4000, 1},
                                         GapCase{"rebind", Gap::Rebind, 0, 1},
                                         GapCase{"stall_900ms", Gap::Stall, 900, 1},
                                         GapCase{"frames_lost_900ms", Gap::Suspend, 900, 1},
                                         GapCase{"frames_lost_10ms", Gap::Suspend, 10, 0},
                                         GapCase{"frames_lost_20ms", Gap::Suspend, 20, 1},
                                         GapCase{"frames_lost_50ms", Gap::Suspend, 50, 1},
                                         GapCase{"frames_lost_100ms", Gap::Suspend, 100, 1},
                                         GapCase{"frames_lost_150ms", Gap::Suspend, 150, 1},
                                         GapCase{"frames_lost_300ms", Gap::Suspend, 300, 1},
                                         GapCase{"frames_lost_400ms", Gap::Suspend, 400, 1},
                                         GapCase{"frames_lost_550ms", Gap::Suspend, 550, 1},
                                         GapCase{"frames_lost_650ms", Gap::Suspend, 650, 1},
                                         GapCase{"frames_lost_1100ms", Gap::Suspend, 1100, 1},
                                         GapCase{"frames_lost_2s", Gap::Suspend, 2000, 1},
                                         GapCase{"frames_lost_5s", Gap::Suspend, 5000, 1}),
                         [](const testing::TestParamInfo<GapCase>& info) { return std::string(info.param.name); });

// A gap in the first seconds, while the rate control still gathers the
// level it is to hold: within 5 s of the gap's end the cache must have its
// cushion back and the sender be on its own pace (the cache primed again),
// not run dry or late with every packet for the rest of the session.
struct EarlyGapCase {
  const char* name;
  int64_t at_ms, gap_ms;
};

class LiveCacheEarlyGapTest : public testing::TestWithParam<EarlyGapCase> {};

TEST_P(LiveCacheEarlyGapTest, TheSenderIsOnItsOwnPaceAgainWithinFiveSeconds) {
  const EarlyGapCase& c = GetParam();
  live_capture_sim::CaptureSession session;
  live_capture_sim::SimulatedDevice device = live_capture_sim::device_off_by(0.0);
  const int64_t judged_from_ms = c.at_ms + c.gap_ms + kSettleMs;
  uint64_t late_after = 0;
  std::vector<uint64_t> levels;
  for (int64_t ms = 0; ms < 60'000; ++ms) {
    const int64_t now_us = 1'000'000 + ms * 1000;
    live_capture_sim::feed_device_blocks(device, session.cache, ms, now_us, ms >= c.at_ms && ms < c.at_ms + c.gap_ms);
    const live_capture_sim::Step step = session.step(now_us);
    if (ms >= judged_from_ms) late_after += step.late;
    if (ms >= judged_from_ms) levels.push_back(ddr_cached_frames(session.cache));
  }
  std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
  // The cushion is back: the cache stands near its target, not run dry.
  EXPECT_GE(levels[levels.size() / 2], session.cache.target_frames / 2);
  EXPECT_EQ(late_after, 0u) << session.reprimes() << " re-primes";
  EXPECT_EQ(session.reprimes(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Gaps, LiveCacheEarlyGapTest,
                         testing::Values(EarlyGapCase{"frames_lost_150ms_at_500ms", 500, 150},
                                         EarlyGapCase{"frames_lost_50ms_at_1s", 1'000, 50},
                                         EarlyGapCase{"frames_lost_50ms_at_2s", 2'000, 50},
                                         EarlyGapCase{"frames_lost_150ms_at_3s", 3'000, 150},
                                         EarlyGapCase{"frames_lost_300ms_at_4s", 4'000, 300},
                                         EarlyGapCase{"frames_lost_400ms_at_5s", 5'000, 400}),
                         [](const testing::TestParamInfo<EarlyGapCase>& info) { return std::string(info.param.name); });

// A burst the sound server hands over after a re-prime (a null sink renders
// ahead in long blocks, and a busy machine delivers a capture in lumps): 300
// ms of the device's frames lost at 20 s prime the cache again, and the
// server hands over a lump that leaves the cache at `level` frames: as the
// block that meets the re-primed gate, or some time after the gate opened,
// while the rate control still measures its level after the re-prime or
// after it has. From a second after the lump the cache is back in its band
// (at most the governor's soft mark) for the rest of the run, every packet
// leaves on time and nothing is primed again. A lump that leaves the cache
// under the soft mark by the wander of the device's blocks before the next
// packets are made (two blocks and a packet, 900 frames here) stays: the
// band allows it; one that leaves it just over the mark, and one of the
// 26,052 frames a loaded host saw, goes at once. (A lump after the rate control has measured its level again is the
// governor's to trim.)
struct BurstCase {
  const char* name;
  int64_t after_gate_ms;  // when the lump comes after the re-primed gate opened; -1: as the block that opens it
  uint64_t level;         // the cache's level with it, beyond the packets the gate's opening hands on at once
  bool dropped;           // the cache drops it
};

class LiveCacheBurstAfterReprimeTest : public testing::TestWithParam<BurstCase> {};

// The loss that primes the cache again in the runs after a re-prime.
constexpr int64_t kLossAtMs = 20'000, kLossMs = 300;

// `frames` more than the device made, handed over at once in one block: a
// sound server's burst.
void feed_burst(DdrCache& cache, const live_capture_sim::SimulatedDevice& device, uint64_t frames, int64_t now_us) {
  feed_ddr_cache(cache, PcmBlock(2 * frames, 0),
                 PcmBlockInfo{device.frames, static_cast<uint32_t>(frames), static_cast<uint64_t>(now_us), true, true},
                 now_us);
}

TEST_P(LiveCacheBurstAfterReprimeTest, TheCacheIsBackInItsBandWithinASecond) {
  const BurstCase& c = GetParam();
  constexpr int64_t kEndMs = 50'000;
  live_capture_sim::CaptureSession session;
  live_capture_sim::SimulatedDevice device = live_capture_sim::device_off_by(0.0);
  uint64_t late = 0, highest_after = 0, burst_frames = 0, trimmed_before = 0, trimmed_after = 0;
  int64_t gate_at_ms = -1, burst_at_ms = -1;
  std::vector<uint64_t> levels;
  std::string trace;  // each second's median level from the loss on
  for (int64_t ms = 0; ms < kEndMs; ++ms) {
    const int64_t now_us = 1'000'000 + ms * 1000;
    const bool lost = ms >= kLossAtMs && ms < kLossAtMs + kLossMs;
    live_capture_sim::feed_device_blocks(device, session.cache, ms, now_us, lost);
    const bool gate_waits = session.cache.prime_openings == 1 && !session.cache.prime_satisfied;
    const bool due = burst_at_ms < 0 && (c.after_gate_ms < 0 ? gate_waits
                                                             : gate_at_ms >= 0 && ms == gate_at_ms + c.after_gate_ms);
    if (due) {
      burst_at_ms = ms;
      trimmed_before = session.cache.trimmed_frames;
      // At the shut gate the lump also holds the packets its opening hands on.
      const uint64_t cached = ddr_cached_frames(session.cache);
      const uint64_t level = c.level + (gate_waits ? session.cache.prime_headroom_frames : 0);
      burst_frames = level - std::min(level, cached);
      feed_burst(session.cache, device, burst_frames, now_us);
    }
    const live_capture_sim::Step step = session.step(now_us);
    if (gate_at_ms < 0 && session.reprimes() == 1) gate_at_ms = ms;
    if (burst_at_ms >= 0 && ms == burst_at_ms + 1'000) trimmed_after = session.cache.trimmed_frames;
    if (gate_at_ms >= 0 && ms >= gate_at_ms + 1'000) late += step.late;
    levels.push_back(ddr_cached_frames(session.cache));
    if (levels.size() == 1000) {
      std::nth_element(levels.begin(), levels.begin() + 500, levels.end());
      if (ms >= kLossAtMs) trace += " " + std::to_string(ms / 1000) + "s:" + std::to_string(levels[500]);
      if (burst_at_ms >= 0 && ms >= burst_at_ms + 2'000) highest_after = std::max(highest_after, levels[500]);
      levels.clear();
    }
  }
  ASSERT_GE(burst_at_ms, 0) << "never primed again;" << trace;
  const uint64_t band = session.cache.governor.soft_high_frames;
  EXPECT_LE(highest_after, band) << "a lump of " << burst_frames << " frames; median level a second:" << trace;
  EXPECT_EQ(trimmed_after > trimmed_before, c.dropped) << trimmed_after - trimmed_before << " frames trimmed;" << trace;
  EXPECT_EQ(late, 0u) << trace;
  EXPECT_EQ(session.reprimes(), 1u) << trace;
  std::printf("[ burst ] %s: a lump of %llu frames at %.3f s (the gate opened again at %.3f s); from the second "
              "after it the level stands at %llu at most (band %llu), %llu late sends from a second after the gate, "
              "%llu re-primes; median level a second:%s\n",
              c.name, static_cast<unsigned long long>(burst_frames), static_cast<double>(burst_at_ms) / 1000.0,
              static_cast<double>(gate_at_ms) / 1000.0, static_cast<unsigned long long>(highest_after),
              static_cast<unsigned long long>(band), static_cast<unsigned long long>(late),
              static_cast<unsigned long long>(session.reprimes()), trace.c_str());
}

INSTANTIATE_TEST_SUITE_P(Bursts, LiveCacheBurstAfterReprimeTest,
                         testing::Values(BurstCase{"block_at_the_gate", -1, 3'257, false},
                                         BurstCase{"5000_at_the_gate", -1, 7'816, true},
                                         BurstCase{"26052_at_the_gate", -1, 28'868, true},
                                         BurstCase{"under_the_band_at_500ms", 500, 3'324, false},
                                         BurstCase{"over_the_band_at_500ms", 500, 4'324, true},
                                         BurstCase{"26052_at_500ms", 500, 28'868, true},
                                         BurstCase{"26052_at_3s", 3'000, 28'868, true},
                                         BurstCase{"under_the_band_at_4s", 4'000, 3'324, false},
                                         BurstCase{"over_the_band_at_4s", 4'000, 4'324, true}),
                         [](const testing::TestParamInfo<BurstCase>& info) { return std::string(info.param.name); });


// A worker that wakes late while the rate control still measures its level
// after a re-prime (a loaded host): the sender plays on from its queue (four
// packets, 32 ms), then runs dry and falls late, while the device's blocks
// pile up in the cache. What piled up is the queue's refill and the packets
// the late clock still has to send, audio the sender is owed, not a burst:
// the worker hands it on. Wakes held 30 ms (just under the queue's length)
// and 100 ms a second after the gate opened again, beside one of none.
// Nothing is dropped, no packet leaves late from 100 ms after the worker woke
// (the held wake's own are the host's) and the cache is not primed once more.
struct LateWakeCase {
  const char* name;
  int64_t held_ms;  // how long the worker does not wake
};

class LiveCacheLateWakeAfterReprimeTest : public testing::TestWithParam<LateWakeCase> {};

TEST_P(LiveCacheLateWakeAfterReprimeTest, TheQueuesRefillIsNotDropped) {
  const LateWakeCase& c = GetParam();
  constexpr int64_t kEndMs = 40'000;
  live_capture_sim::CaptureSession session;
  live_capture_sim::SimulatedDevice device = live_capture_sim::device_off_by(0.0);
  int64_t gate_at_ms = -1, held_from_ms = -1;
  uint64_t late = 0, trimmed_before = 0, trimmed_after = 0;
  for (int64_t ms = 0; ms < kEndMs; ++ms) {
    const int64_t now_us = 1'000'000 + ms * 1000;
    const bool lost = ms >= kLossAtMs && ms < kLossAtMs + kLossMs;
    live_capture_sim::feed_device_blocks(device, session.cache, ms, now_us, lost);
    if (gate_at_ms >= 0 && held_from_ms < 0 && ms == gate_at_ms + 1'000) {
      held_from_ms = ms;
      trimmed_before = session.cache.trimmed_frames;
    }
    live_capture_sim::Step step;
    if (held_from_ms >= 0 && ms < held_from_ms + c.held_ms) {
      session.send_due(now_us * 1000, step);  // the worker sleeps, the sender plays on
    } else {
      step = session.step(now_us);
    }
    if (gate_at_ms < 0 && session.reprimes() == 1) gate_at_ms = ms;
    if (held_from_ms >= 0 && ms >= held_from_ms + c.held_ms + 100) late += step.late;
    if (held_from_ms >= 0 && ms == held_from_ms + 2'000) trimmed_after = session.cache.trimmed_frames;
  }
  ASSERT_GE(held_from_ms, 0) << "never primed again";
  EXPECT_EQ(trimmed_after, trimmed_before) << "frames dropped after a wake held " << c.held_ms << " ms";
  EXPECT_EQ(late, 0u);
  EXPECT_EQ(session.reprimes(), 1u);
  std::printf("[ late wake ] %s: %llu frames dropped, %llu late sends, %llu re-primes\n", c.name,
              static_cast<unsigned long long>(trimmed_after - trimmed_before), static_cast<unsigned long long>(late),
              static_cast<unsigned long long>(session.reprimes()));
}

INSTANTIATE_TEST_SUITE_P(Wakes, LiveCacheLateWakeAfterReprimeTest,
                         testing::Values(LateWakeCase{"on_time", 0}, LateWakeCase{"held_30ms", 30},
                                         LateWakeCase{"held_100ms", 100}),
                         [](const testing::TestParamInfo<LateWakeCase>& info) { return std::string(info.param.name); });

// A path that hands over what it held in a lump of blocks at the re-primed
// gate, then stays quiet for `quiet_ms` (its frames meanwhile lost). The
// gate keeps what a path's latency can hold until the path delivers again,
// but no path holds more than the governor's emergency mark: the cache holds
// no more than the mark from the gate on (the audio it sends is never older
// than the governor allows), and the frames beyond it go as the gate opens,
// none just at the mark, one just over it. The quiet is covered by what was
// kept: nothing primes the cache once more and no packet leaves late.
struct LumpCase {
  const char* name;
  uint64_t level;    // the cache's level with the lump, as the gate opens
  int64_t quiet_ms;  // the path delivers nothing after the lump for this long
};

class LiveCacheLumpAtTheGateTest : public testing::TestWithParam<LumpCase> {};

TEST_P(LiveCacheLumpAtTheGateTest, WhatIsKeptStaysUnderTheEmergencyMark) {
  const LumpCase& c = GetParam();
  constexpr int64_t kEndMs = 30'000;
  live_capture_sim::CaptureSession session;
  live_capture_sim::SimulatedDevice device = live_capture_sim::device_off_by(0.0);
  const uint64_t mark = session.cache.governor.emergency_high_frames;
  int64_t lump_at_ms = -1;
  uint64_t highest = 0, trimmed_at_gate = 0, late = 0;
  for (int64_t ms = 0; ms < kEndMs; ++ms) {
    const int64_t now_us = 1'000'000 + ms * 1000;
    const bool quiet = lump_at_ms >= 0 && ms > lump_at_ms && ms <= lump_at_ms + c.quiet_ms;
    const bool lost = (ms >= kLossAtMs && ms < kLossAtMs + kLossMs) || quiet;
    live_capture_sim::feed_device_blocks(device, session.cache, ms, now_us, lost);
    uint64_t trimmed_before = session.cache.trimmed_frames;
    if (lump_at_ms < 0 && session.cache.prime_openings == 1 && !session.cache.prime_satisfied) {
      lump_at_ms = ms;
      while (ddr_cached_frames(session.cache) < c.level) {
        const uint64_t frames = std::min<uint64_t>(live_capture_sim::kDeviceBlockFrames,
                                                   c.level - ddr_cached_frames(session.cache));
        feed_ddr_cache(session.cache, PcmBlock(2 * frames, 0),
                       PcmBlockInfo{device.frames, static_cast<uint32_t>(frames), static_cast<uint64_t>(now_us), true,
                                    true},
                       now_us);
      }
      trimmed_before = session.cache.trimmed_frames;
    }
    const live_capture_sim::Step step = session.step(now_us);
    if (ms == lump_at_ms) trimmed_at_gate = session.cache.trimmed_frames - trimmed_before;
    if (lump_at_ms >= 0) highest = std::max(highest, ddr_cached_frames(session.cache));
    if (lump_at_ms >= 0 && ms >= lump_at_ms + 1'000) late += step.late;
  }
  ASSERT_GE(lump_at_ms, 0) << "never primed again";
  EXPECT_LE(highest, mark);
  EXPECT_EQ(trimmed_at_gate, c.level > mark ? c.level - mark : 0);
  EXPECT_EQ(session.reprimes(), 1u);
  EXPECT_EQ(late, 0u);
  std::printf("[ lump ] %s: at most %llu frames cached from the gate on (mark %llu), %llu dropped as it opened, "
              "%llu re-primes, %llu late sends\n",
              c.name, static_cast<unsigned long long>(highest), static_cast<unsigned long long>(mark),
              static_cast<unsigned long long>(trimmed_at_gate), static_cast<unsigned long long>(session.reprimes()),
              static_cast<unsigned long long>(late));
}

INSTANTIATE_TEST_SUITE_P(Lumps, LiveCacheLumpAtTheGateTest,
                         testing::Values(LumpCase{"under_the_mark_then_50ms_quiet", 8'000, 50},
                                         LumpCase{"at_the_mark", 11'025, 0},
                                         LumpCase{"one_over_the_mark", 11'026, 0},
                                         LumpCase{"26052_over_then_100ms_quiet", 37'077, 100},
                                         LumpCase{"100k_then_100ms_quiet", 102'816, 100}),
                         [](const testing::TestParamInfo<LumpCase>& info) { return std::string(info.param.name); });


// The whole host stands still for `stall_ms` (nothing runs: not the worker,
// the sender nor the sound server) while the rate control still measures
// its level after a re-prime, on a path whose latency holds `latency_ms` of
// the device's frames. After the stall the sender is late by the stall and
// the path hands over at once what the device made meanwhile, and what its
// latency held with it, then delivers nothing for that latency; the blocks
// carry no device timestamps, so the line reads the hand-over as a step up
// and the quiet after it as a step down. None of it is a loss: nothing
// primes the cache once more, no packet leaves late from a second after the
// stall, and from then on every second's median level stays within a packet
// of where it stood the second before the stall, and under the governor's
// soft mark. A path whose latency, handed over with the stall's frames,
// lifts the cache past the soft mark (30 ms and more here) has its burst
// dropped, but not the frames its latency handed over early. Where the
// sound server handed over a burst 0.1 s after the gate that the cache
// held under the soft mark (latency the governor allows), the stall's
// drop takes it too, down to the target and what the sender is owed: the
// windows gathered before the drop held it, and the level they gathered is
// not the level to hold, nor are the windows after a cushion lost; the level
// stays within a packet of where it stood before the stall, less the burst.
// A drop that takes nothing (the path's latency, handed over early, all
// kept) leaves the windows gathered be: gathered afresh seconds after the
// re-prime, on a device 500 ppm slow whose rate is not yet found, they
// found the cushion lost (a path of 120 ms, a 50 ms stall 4 s after the gate).
struct StallCase {
  const char* name;
  int64_t stall_ms, latency_ms;
  uint64_t held_frames = 0;      // the burst held under the soft mark
  int64_t stall_after_ms = 2'000;  // from the gate
  double device_ppm = 0.0;
};

class LiveCacheStallAfterReprimeTest : public testing::TestWithParam<StallCase> {};

TEST_P(LiveCacheStallAfterReprimeTest, WhatTheSenderAndThePathAreOwedStays) {
  const StallCase& c = GetParam();
  constexpr int64_t kEndMs = 45'000;
  live_capture_sim::CaptureSession session;
  live_capture_sim::SimulatedDevice device = live_capture_sim::device_off_by(c.device_ppm);
  device.rise_ms = static_cast<double>(c.latency_ms);
  int64_t gate_at_ms = -1, stall_at_ms = -1;
  uint64_t late = 0, lowest = UINT64_MAX, highest = 0, trimmed_before = 0, before = 0;
  std::vector<uint64_t> levels;
  std::string trace;  // each second's median level from the loss on
  for (int64_t ms = 0; ms < kEndMs; ++ms) {
    const int64_t now_us = 1'000'000 + ms * 1000;
    if (gate_at_ms >= 0 && stall_at_ms < 0 && ms == gate_at_ms + c.stall_after_ms) {
      stall_at_ms = ms;
      device.held_from_ms = ms;
      device.held_until_ms = ms + c.stall_ms;
      trimmed_before = session.cache.trimmed_frames;
    }
    if (stall_at_ms >= 0 && ms < stall_at_ms + c.stall_ms) continue;  // the host stands still
    const bool lost = ms >= kLossAtMs && ms < kLossAtMs + kLossMs;
    live_capture_sim::feed_device_blocks(device, session.cache, ms, now_us, lost);
    if (c.held_frames > 0 && gate_at_ms >= 0 && ms == gate_at_ms + 100) {
      feed_burst(session.cache, device, c.held_frames, now_us);
    }
    const live_capture_sim::Step step = session.step(now_us);
    if (gate_at_ms < 0 && session.reprimes() == 1) gate_at_ms = ms;
    const bool judged = stall_at_ms >= 0 && ms >= stall_at_ms + c.stall_ms + 1'000;
    if (judged) late += step.late;
    levels.push_back(ddr_cached_frames(session.cache));
    if (levels.size() == 1000) {
      std::nth_element(levels.begin(), levels.begin() + 500, levels.end());
      if (ms >= kLossAtMs) trace += " " + std::to_string(ms / 1000) + "s:" + std::to_string(levels[500]);
      if (stall_at_ms < 0) before = levels[500];
      if (judged) {
        lowest = std::min(lowest, levels[500]);
        highest = std::max(highest, levels[500]);
      }
      levels.clear();
    }
  }
  ASSERT_GE(stall_at_ms, 0) << "never primed again;" << trace;
  const uint64_t dropped = session.cache.trimmed_frames - trimmed_before;
  EXPECT_EQ(session.reprimes(), 1u) << dropped << " frames dropped; median level a second:" << trace;
  EXPECT_EQ(late, 0u) << trace;
  // A device off the sender's clock drifts the level until its rate is found.
  const auto drift = static_cast<uint64_t>(std::fabs(c.device_ppm) * 1e-6 * 44100.0 *
                                           static_cast<double>(kEndMs - stall_at_ms) / 1000.0);
  EXPECT_GE(lowest + 352 + c.held_frames + drift, before) << dropped << " frames dropped; median level a second:" << trace;
  EXPECT_LE(highest, session.cache.governor.soft_high_frames) << trace;
  std::printf("[ stall ] %s: %llu frames dropped, %llu re-primes, %llu late sends from a second after the stall, "
              "median level %llu..%llu (%llu the second before the stall); median level a second:%s\n",
              c.name, static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(session.reprimes()),
              static_cast<unsigned long long>(late), static_cast<unsigned long long>(lowest),
              static_cast<unsigned long long>(highest), static_cast<unsigned long long>(before), trace.c_str());
}

INSTANTIATE_TEST_SUITE_P(Stalls, LiveCacheStallAfterReprimeTest,
                         testing::Values(StallCase{"200ms_on_a_path_of_no_latency", 200, 0},
                                         StallCase{"200ms_on_a_path_of_10ms", 200, 10},
                                         StallCase{"200ms_on_a_path_of_20ms", 200, 20},
                                         StallCase{"400ms_on_a_path_of_20ms", 400, 20},
                                         StallCase{"200ms_on_a_path_of_30ms", 200, 30},
                                         StallCase{"400ms_on_a_path_of_30ms", 400, 30},
                                         StallCase{"200ms_on_a_path_of_60ms", 200, 60},
                                         StallCase{"100ms_after_a_held_burst_on_a_path_of_no_latency", 100, 0, 1300,
                                                   4'500},
                                         StallCase{"300ms_after_a_held_burst_on_a_path_of_no_latency", 300, 0, 1300,
                                                   4'750},
                                         StallCase{"50ms_4s_after_the_gate_on_a_path_of_120ms_slow_500ppm", 50, 120, 0,
                                                   4'000, -500.0}),
                         [](const testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

}  // namespace live_cache_gap_test

namespace live_cache_gap_test {

// A second gap while the rate control gathers the level it is to hold
// after a re-prime (a 100 ms loss at 60 s primed the cache again): a
// 10 ms loss there does not become the level the loop holds for good (the
// median over minutes 3 to 10 stands within 10 % of a run without it), and
// a second 100 ms gap leaves no packet late beyond the 3 s the cache takes to
// be primed again.
struct SecondGapCase {
  const char* name;
  int64_t after_reprime_ms;  // when the second gap starts
  int64_t gap_ms;            // 0: none
};

struct SecondGapRun {
  uint64_t level = 0;  // median over minutes 3 to 10
  uint64_t late_seconds = 0;  // seconds with a late send from the second gap's start on
  uint64_t reprimes = 0;
};

SecondGapRun simulate_second_gap(const SecondGapCase& c) {
  live_capture_sim::CaptureSession session;
  live_capture_sim::SimulatedDevice device = live_capture_sim::device_off_by(0.0);
  SecondGapRun run;
  int64_t reprimed_at_ms = -1;
  uint64_t late_this_second = 0;
  std::vector<uint64_t> levels;
  for (int64_t ms = 0; ms < 600'000; ++ms) {
    const int64_t now_us = 1'000'000 + ms * 1000;
    const int64_t second_from_ms = reprimed_at_ms < 0 ? INT64_MAX : reprimed_at_ms + c.after_reprime_ms;
    const bool lost = (ms >= kGapAtMs && ms < kGapAtMs + 100) || (ms >= second_from_ms && ms < second_from_ms + c.gap_ms);
    live_capture_sim::feed_device_blocks(device, session.cache, ms, now_us, lost);
    const live_capture_sim::Step step = session.step(now_us);
    if (reprimed_at_ms < 0 && session.reprimes() > 0) reprimed_at_ms = ms;
    if (ms >= second_from_ms) late_this_second += step.late;
    if (ms % 1000 == 999) {
      run.late_seconds += late_this_second > 0 ? 1 : 0;
      late_this_second = 0;
    }
    if (ms >= 180'000) levels.push_back(ddr_cached_frames(session.cache));
  }
  std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
  run.level = levels[levels.size() / 2];
  run.reprimes = session.reprimes();
  return run;
}

class LiveCacheSecondGapTest : public testing::TestWithParam<SecondGapCase> {};

TEST_P(LiveCacheSecondGapTest, AGapWhileTheLevelIsGatheredCostsNoCushionForLong) {
  const SecondGapCase& c = GetParam();
  const SecondGapRun run = simulate_second_gap(c);
  static const SecondGapRun without = simulate_second_gap(SecondGapCase{"none", 0, 0});
  EXPECT_GE(static_cast<double>(run.level), 0.9 * static_cast<double>(without.level));
  EXPECT_LE(static_cast<double>(run.level), 1.1 * static_cast<double>(without.level));
  EXPECT_LE(run.late_seconds, 3u);
  std::printf("[ second gap ] %s: level over minutes 3 to 10 %llu (%llu without the second gap), %llu seconds with a "
              "late send from the second gap on, %llu re-primes\n",
              c.name, static_cast<unsigned long long>(run.level), static_cast<unsigned long long>(without.level),
              static_cast<unsigned long long>(run.late_seconds), static_cast<unsigned long long>(run.reprimes));
}

INSTANTIATE_TEST_SUITE_P(Gaps, LiveCacheSecondGapTest,
                         testing::Values(SecondGapCase{"lost_10ms_2s_after", 2'000, 10},
                                         SecondGapCase{"lost_10ms_3s_after", 3'000, 10},
                                         SecondGapCase{"lost_10ms_4s_after", 4'000, 10},
                                         SecondGapCase{"lost_50ms_1s_after", 1'000, 50},
                                         SecondGapCase{"lost_300ms_1s_after", 1'000, 300}),
                         [](const testing::TestParamInfo<SecondGapCase>& info) { return std::string(info.param.name); });

}  // namespace live_cache_gap_test

namespace live_cache_gap_test {

// A device block lost while the rate control gathers the level it is to
// hold, over a lump the governor trimmed (the level stands high, so the
// loss costs no cushion and is won back in pitch rather than primed again).
// A window's median may fall by the loss a window before the next earliest
// delivery shows it: the ratio wins back the block once, not twice (twice
// read -1000 ppm and trimmed the 441 frames over again). Lost early in a
// window (the median sees it first), late in one (the earliest delivery
// does), two windows after the trim, and after a re-prime. The frames won
// back are the ratio's reading below 1, beyond a run with no loss: at least
// the block, and at most half a block more (the ratio's ramp back to 1 reads
// on past it by about 200 frames).
struct GatheredLossCase {
  const char* name;
  bool after_reprime;  // timed from the gate's opening after the loss at kLossAtMs, else from the start
  int64_t lump_at_ms, lost_at_ms;
};

struct GatheredLossRun {
  double won_back = 0.0;  // frames
  uint64_t late = 0, reprimes = 0, trimmed = 0;
};

GatheredLossRun simulate_gathered_loss(const GatheredLossCase& c, bool lose) {
  live_capture_sim::CaptureSession session;
  live_capture_sim::SimulatedDevice device = live_capture_sim::device_off_by(0.0);
  GatheredLossRun run;
  int64_t from_ms = c.after_reprime ? -1 : 0;
  for (int64_t ms = 0; ms < 60'000; ++ms) {
    const int64_t now_us = 1'000'000 + ms * 1000;
    const bool reprime_loss = c.after_reprime && ms >= kLossAtMs && ms < kLossAtMs + kLossMs;
    const bool block_lost = lose && from_ms >= 0 && ms >= from_ms + c.lost_at_ms && ms < from_ms + c.lost_at_ms + 10;
    live_capture_sim::feed_device_blocks(device, session.cache, ms, now_us, reprime_loss || block_lost);
    if (from_ms >= 0 && ms == from_ms + c.lump_at_ms) {
      feed_burst(session.cache, device, 4'324 - std::min<uint64_t>(4'324, ddr_cached_frames(session.cache)), now_us);
    }
    const live_capture_sim::Step step = session.step(now_us);
    if (from_ms < 0 && session.reprimes() == 1) from_ms = ms;
    run.won_back += static_cast<double>(step.pulled) * (1.0 - session.cache.ratio) * 352.0;
    if (from_ms >= 0 && ms >= from_ms + 1'000) run.late += step.late;
  }
  run.reprimes = session.reprimes();
  run.trimmed = session.cache.trimmed_frames;
  return run;
}

class LiveCacheGatheredLossTest : public testing::TestWithParam<GatheredLossCase> {};

TEST_P(LiveCacheGatheredLossTest, TheBlockIsWonBackOnce) {
  const GatheredLossCase& c = GetParam();
  const GatheredLossRun lost = simulate_gathered_loss(c, true);
  const GatheredLossRun kept = simulate_gathered_loss(c, false);
  const double won = lost.won_back - kept.won_back;
  EXPECT_GE(won, static_cast<double>(kBlockFrames));
  EXPECT_LE(won, 1.5 * static_cast<double>(kBlockFrames));
  EXPECT_EQ(lost.reprimes, kept.reprimes);
  EXPECT_EQ(lost.late, 0u);
  std::printf("[ gathered loss ] %s: %.0f frames won back for %llu lost; %llu frames trimmed (%llu with no loss), "
              "%llu re-primes, %llu late sends\n",
              c.name, won, static_cast<unsigned long long>(kBlockFrames), static_cast<unsigned long long>(lost.trimmed),
              static_cast<unsigned long long>(kept.trimmed), static_cast<unsigned long long>(lost.reprimes),
              static_cast<unsigned long long>(lost.late));
}

INSTANTIATE_TEST_SUITE_P(Losses, LiveCacheGatheredLossTest,
                         testing::Values(GatheredLossCase{"early_in_a_window", false, 1'200, 2'200},
                                         GatheredLossCase{"late_in_a_window", false, 1'200, 2'800},
                                         GatheredLossCase{"two_windows_after_the_trim", false, 1'200, 3'200},
                                         GatheredLossCase{"early_in_a_window_after_a_reprime", true, 1'200, 2'200}),
                         [](const testing::TestParamInfo<GatheredLossCase>& info) { return std::string(info.param.name); });

}  // namespace live_cache_gap_test
