#include "pipeline/ddr_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/audio_worker_config.h"
#include "pipeline/ddr_rate_control.h"
#include "support/test_support.h"

namespace {

// A block whose left channel counts frames (so every frame is recognisable)
// and whose info says it was captured at `captured_us`.
PcmBlock counting_block(uint64_t first, uint64_t frames) {
  PcmBlock b(2 * frames);
  for (uint64_t i = 0; i < frames; ++i) {
    b[2 * i] = static_cast<int16_t>((first + i) % 30000);
    b[2 * i + 1] = 0;
  }
  return b;
}

PcmBlockInfo info_at(uint64_t index, uint64_t frames, int64_t captured_us, bool native = true) {
  return PcmBlockInfo{index, static_cast<uint32_t>(frames), static_cast<uint64_t>(captured_us), native, true};
}

DdrCache default_cache() {
  DdrCache c;
  c.target_frames = 2646;
  c.min_start_frames = 2646;
  return c;
}

void fill(DdrCache& c, uint64_t frames, int64_t now_us = 1000000) {
  feed_ddr_cache(c, counting_block(0, frames), info_at(0, frames, now_us), now_us);
}

}  // namespace

TEST(DdrCache, StartupGateHoldsTheFirstPacketUntilTheTargetIsReachedOnce) {
  DdrCache c = default_cache();
  std::vector<int16_t> out;
  fill(c, 2645);
  EXPECT_FALSE(pull_ddr_packet_frames(c, out, false, 1000000));
  EXPECT_EQ(c.prime_wait_count, 1u);
  fill(c, 1);
  EXPECT_TRUE(pull_ddr_packet_frames(c, out, false, 1000000));
  EXPECT_EQ(out.size(), 704u);
  EXPECT_TRUE(c.prime_satisfied);
}

// The worker's first production hands a refill target's worth of packets to
// the sender at once; the gate waits for those on top of the target, so the
// cache starts at its target instead of below its low threshold.
TEST(DdrCache, StartupGateAlsoWaitsForThePacketsTheFirstProductionHandsOn) {
  const AudioWorkerConfig live = read_audio_worker_config(3, {}, 1);
  DdrCache c = make_ddr_cache(live);
  EXPECT_EQ(c.prime_headroom_frames, live.refill_target * 352);
  std::vector<int16_t> out;
  fill(c, 2646 + c.prime_headroom_frames - 1);
  EXPECT_FALSE(pull_ddr_packet_frames(c, out, false, 1000000));
  fill(c, 1);
  for (uint64_t k = 0; k < live.refill_target; ++k) ASSERT_TRUE(pull_ddr_packet_frames(c, out, false, 1000000));
  const uint64_t low = 2646 * 55 / 100;
  EXPECT_GE(ddr_cached_frames(c), 2646u - 352);
  EXPECT_GT(ddr_cached_frames(c), low);
  EXPECT_EQ(c.low_streak, 0u);
  EXPECT_GE(c.ratio, 0.998);
}

// A governed loopback session waits for the same packets, although its
// cache then stands at the governor's soft limit: the governor's trims wait
// for the gate, else they would keep it shut.
TEST(DdrCache, GovernedGateOpensAtTargetPlusTheFirstProductionAndLeavesTheTarget) {
  const DdrGovernorSettings governed{true, false, 2816, 4224, 5632, 11025};
  const AudioWorkerConfig live = read_audio_worker_config(2, governed, 1);
  DdrCache c = make_ddr_cache(live);
  EXPECT_EQ(c.prime_headroom_frames, live.refill_target * 352);
  std::vector<int16_t> out;
  for (uint64_t fed = 0; fed < 2816 + c.prime_headroom_frames; fed += 441) {
    EXPECT_FALSE(pull_ddr_packet_frames(c, out, false, 1000000));
    fill(c, 441);
  }
  EXPECT_EQ(c.trim_events, 0u);
  for (uint64_t k = 0; k < live.refill_target; ++k) ASSERT_TRUE(pull_ddr_packet_frames(c, out, false, 1000000));
  EXPECT_GE(ddr_cached_frames(c), 2816u);
  EXPECT_EQ(c.low_streak, 0u);
  EXPECT_NEAR(c.ratio, 1.0, 2e-6);
}

struct PullCase {
  const char* name;
  uint64_t cached;
  uint64_t pinned_target;  // a governor target that holds the ratio where the case wants it
  double ratio;  // as it stands after the pull's rate-control update
  double phase;
  bool drain;
  bool packet;
  uint64_t consumed;
  double phase_after;
};

class DdrPullTest : public testing::TestWithParam<PullCase> {};

TEST_P(DdrPullTest, TakesExactlyOnePacketAtTheCarriedPhase) {
  const PullCase& p = GetParam();
  DdrCache c = default_cache();
  c.prime_satisfied = true;
  c.governor = DdrGovernorSettings{true, false, p.pinned_target, 0, 0, 0};
  c.ratio = c.ratio_target = p.ratio;
  c.phase = p.phase;
  fill(c, p.cached);
  std::vector<int16_t> out;
  EXPECT_EQ(pull_ddr_packet_frames(c, out, p.drain, 1000000), p.packet);
  if (!p.packet) return;
  EXPECT_EQ(p.cached - ddr_cached_frames(c), p.consumed);
  EXPECT_NEAR(c.phase, p.phase_after, 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, DdrPullTest,
    testing::Values(PullCase{"kernel_reach_and_margin_short_by_one", 384, 384, 1.0, 0.0, false, false, 0, 0.0},
                    PullCase{"packet_kernel_reach_and_margin", 385, 385, 1.0, 0.0, false, true, 352, 0.0},
                    PullCase{"draining_reads_silence_past_the_end", 384, 384, 1.002, 0.9, true, true, 353, 0.604},
                    PullCase{"fast_ratio_with_phase", 3000, 2500, 1.002, 0.9, false, true, 353, 0.604}),
    [](const testing::TestParamInfo<PullCase>& info) { return std::string(info.param.name); });

TEST(DdrCache, RatioOnePacketIsTheNextFramesUnchanged) {
  DdrCache c = default_cache();
  fill(c, 3000);
  std::vector<int16_t> out;
  ASSERT_TRUE(pull_ddr_packet_frames(c, out, false, 1000000));
  // Slightly above target the ratio has moved a little above 1: the samples
  // still follow the source within interpolation of neighbouring frames.
  for (size_t i = 0; i < 352; ++i) EXPECT_NEAR(out[2 * i], static_cast<int16_t>(i), 1.0) << i;
}

TEST(DdrCache, HiddenCacheDropsExactlyTheOldestFrameWithoutCountingATrim) {
  DdrCache c = default_cache();
  c.hidden_cache_frames = 352800;
  c.phase = 0.5;
  fill(c, 352800);
  fill(c, 1);
  EXPECT_EQ(ddr_cached_frames(c), 352800u);
  EXPECT_EQ(c.overwritten_frames, 1u);
  EXPECT_EQ(c.last_trim_action, "legacy_max_cache_drop");
  EXPECT_EQ(c.phase, 0.0);
  EXPECT_EQ(c.trim_events, 0u);
  EXPECT_EQ(c.samples.front(), 1);
}

TEST(DdrCache, TrimsCountTheirFramesAndEmergencyRebasesAndAnEmptyTrimChangesNothing) {
  DdrCache c = default_cache();
  EXPECT_EQ(trim_ddr_cache(c, 100, "soft"), 0u);
  EXPECT_EQ(c.last_trim_action, "none");
  fill(c, 3000);
  EXPECT_EQ(trim_ddr_cache(c, 0, "soft"), 0u);
  EXPECT_EQ(trim_ddr_cache(c, 10000, "x_emergency_y"), 3000u);
  EXPECT_EQ(c.trim_events, 1u);
  EXPECT_EQ(c.emergency_rebases, 1u);
  EXPECT_EQ(c.source_age_trim_frames, 3000u);
  EXPECT_EQ(ddr_cached_frames(c), 0u);
}

TEST(DdrCache, SpansAlwaysCoverExactlyTheCachedFrames) {
  DdrCache c = default_cache();
  c.prime_satisfied = true;
  std::vector<int16_t> out;
  int64_t now = 1000000;
  for (int i = 0; i < 40; ++i) {
    feed_ddr_cache(c, counting_block(0, 100 + i * 37), info_at(i * 1000, 100 + i * 37, now), now);
    if (i % 3 == 0) (void)trim_ddr_cache(c, 123, "trim");
    (void)pull_ddr_packet_frames(c, out, false, now);
    now += 8000;
    reconcile_ddr_stamp_spans(c, now);
    uint64_t total = 0;
    for (const StampSpan& s : c.spans) total += s.frames;
    ASSERT_EQ(total, ddr_cached_frames(c)) << i;
  }
}

namespace {

// A capture's cache level as the rate control sees it, packet by packet
// (`seconds` of packets at each level in turn); the ratio after each. A
// device on the sender's clock delivers a packet's frames just before each
// pull, and the pulls come on the sender's packet clock; a level that drops
// loses its frames (trimmed), one that rises gets them delivered at once.
std::vector<double> ratios_for_levels(DdrCache& c, const std::vector<std::pair<uint64_t, double>>& levels) {
  std::vector<double> ratios;
  int64_t packets = 0;
  for (const auto& [level, seconds] : levels) {
    for (int k = 0; k < static_cast<int>(seconds * 44100 / 352); ++k) {
      const int64_t now = 1000000 + 100 + packets++ * 352 * 1000000 / 44100;
      const uint64_t cached = ddr_cached_frames(c);
      fill(c, 352 + (level > cached ? level - cached : 0), now);
      (void)trim_ddr_cache(c, ddr_cached_frames(c) - level, "test_level");
      update_ddr_rate_control(c, now);
      ratios.push_back(c.ratio);
    }
  }
  return ratios;
}

struct LevelCase {
  const char* name;
  std::vector<std::pair<uint64_t, double>> levels;  // frames, seconds
  double lowest_ppm, highest_ppm;                   // where the ratio stays
  double final_lowest_ppm, final_highest_ppm;       // where it ends
};

class DdrRateControlLevels : public testing::TestWithParam<LevelCase> {};

// On a device on the sender's clock, a level that moves off where it
// started and stays there moves the ratio by the level's bounded correction
// only (10 ppm at most), not by the device's rate, until it has stood beyond
// a quarter of the target for half a minute: then it is won back at up to
// 500 ppm more; a burst that empties the cache for a fifth of a second and
// refills it does not move it at all; the target never moves, and no step is
// faster than 50 ppm per second of audio.
TEST_P(DdrRateControlLevels, RatioFollowsTheLevelNotItsBursts) {
  const LevelCase& p = GetParam();
  DdrCache c = default_cache();
  const std::vector<double> ratios = ratios_for_levels(c, p.levels);
  const double step = 50e-6 * 352 / 44100;
  double previous = 1.0;
  for (size_t k = 0; k < ratios.size(); ++k) {
    ASSERT_LE(std::fabs(ratios[k] - previous), step * 1.000001) << "packet " << k;
    ASSERT_GE((ratios[k] - 1.0) * 1e6, p.lowest_ppm) << "packet " << k;
    ASSERT_LE((ratios[k] - 1.0) * 1e6, p.highest_ppm) << "packet " << k;
    previous = ratios[k];
  }
  EXPECT_GE((ratios.back() - 1.0) * 1e6, p.final_lowest_ppm);
  EXPECT_LE((ratios.back() - 1.0) * 1e6, p.final_highest_ppm);
  EXPECT_EQ(c.target_frames, 2646u);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, DdrRateControlLevels,
    testing::Values(LevelCase{"at_target", {{2646, 15.0}}, -0.1, 0.1, -0.1, 0.1},
                    LevelCase{"a_burst_empties_it", {{2646, 5.0}, {300, 0.2}, {2646, 10.0}}, -2.0, 2.0, -2.0, 2.0},
                    LevelCase{"bursts_every_second", {{2646, 0.8}, {300, 0.2}, {2646, 0.8}, {300, 0.2}, {2646, 0.8},
                                                      {300, 0.2}, {2646, 0.8}, {300, 0.2}, {2646, 10.0}},
                              -3.0, 3.0, -3.0, 3.0},
                    LevelCase{"held_20_percent_above", {{2646, 10.0}, {3176, 60.0}}, -0.1, 10.5, 9.5, 10.5},
                    LevelCase{"held_nearly_empty_under_half_a_minute", {{2646, 10.0}, {100, 29.0}}, -10.5, 0.1, -10.5,
                              -9.5},
                    LevelCase{"held_nearly_empty", {{2646, 10.0}, {100, 60.0}}, -510.5, 0.1, -510.5, -509.5}),
    [](const testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

}  // namespace

TEST(DdrRateControl, LowStreaksRaiseTheTargetOfASourceOnTheSendersClockThenItReturns) {
  DdrCache c = default_cache();
  c.rate_controlled = false;
  fill(c, 1000);  // below the low threshold (1455), above the critical one (476)
  for (int i = 0; i < 15; ++i) update_ddr_rate_control(c, 1000000);
  EXPECT_EQ(c.target_frames, 3528u);
  EXPECT_EQ(c.target_ms, 80u);
  for (int i = 15; i < 30; ++i) update_ddr_rate_control(c, 1000000);
  EXPECT_EQ(c.target_frames, 4410u);
  fill(c, 4000);
  for (int i = 0; i < 20; ++i) update_ddr_rate_control(c, 1000000);
  EXPECT_EQ(c.target_frames, 2646u);
  EXPECT_EQ(c.ratio, 1.0);
}

TEST(DdrRateControl, AnEmptyCacheNeverReadsFasterThanRealTimeAndGovernorPinsTheTarget) {
  DdrCache c = default_cache();
  c.governor.enabled = true;
  c.governor.target_frames = 2816;
  for (int i = 0; i < 40; ++i) update_ddr_rate_control(c, 1000000 + i * 7982);  // an empty cache: critical all along
  EXPECT_EQ(c.target_frames, 2816u);
  EXPECT_EQ(c.target_ms, 64u);
  EXPECT_LE(c.ratio, 1.0);
  EXPECT_GE(c.critical_streak, 4u);
}

TEST(AudioWorkerConfig, DefaultsAndEnvironmentBounds) {
  const AudioWorkerConfig file = read_audio_worker_config(1, {}, 1);
  EXPECT_EQ(file.target_frames, 2646u);
  EXPECT_EQ(file.min_start_frames, 2646u);
  EXPECT_EQ(file.hidden_cache_frames, 352800u);
  EXPECT_EQ(file.refill_target, 8u);
  EXPECT_EQ(file.refill_max_per_wake, 4u);
  DdrGovernorSettings g{true, true, 2816, 4224, 5632, 11025};
  const AudioWorkerConfig live = read_audio_worker_config(2, g, 1);
  EXPECT_EQ(live.target_frames, 2816u);
  EXPECT_EQ(live.target_ms, 64u);
  EXPECT_EQ(live.graph_packet_cap, 16u);
  EXPECT_EQ(live.refill_target, 4u);
  {
    duv_test::ScopedEnv a("DUVURAV_PACKET_REFILL_TARGET_FILE", "100");
    duv_test::ScopedEnv b("DUVURAV_PACKET_REFILL_MAX_PER_WAKE", "40");
    duv_test::ScopedEnv d("ZEVADEZ_DDR_MIN_START_MS", "5");
    duv_test::ScopedEnv e("ZEVADEZ_DDR_HIDDEN_CACHE_MS", "1000");
    const AudioWorkerConfig c = read_audio_worker_config(1, {}, 1);
    EXPECT_EQ(c.refill_target, 64u);
    EXPECT_EQ(c.refill_max_per_wake, 16u);
    EXPECT_EQ(c.min_start_frames, 705u);
    EXPECT_EQ(c.hidden_cache_frames, 88200u);
  }
  duv_test::ScopedEnv cap("ZEVADEZ_GRAPH_PACKET_SPSC_CAP", "1");
  duv_test::ScopedEnv target("ZEVADEZ_DDR_LIVE_TARGET_MS", "100");
  const AudioWorkerConfig c = read_audio_worker_config(1, {}, 1);
  EXPECT_EQ(c.refill_target, 1u);
  EXPECT_EQ(c.target_frames, 4410u);
  EXPECT_EQ(c.min_start_frames, 4410u);
}

// A file or the tone shares the sender's clock: however far the cache stands
// from its target (where the rate control would stretch a capture), every
// packet is the next 352 frames bit for bit and the ratio stays exactly 1. A
// loopback capture's cache is still read at the rate control's ratio.
struct ClockCase {
  const char* name;
  uint32_t refill_source_kind;
  bool exact;
};

class DdrSourceClockTest : public testing::TestWithParam<ClockCase> {};

TEST_P(DdrSourceClockTest, FileAndToneArriveUnchangedAtAnyCacheLevel) {
  const ClockCase& p = GetParam();
  DdrCache c = make_ddr_cache(read_audio_worker_config(p.refill_source_kind, {}, 1));
  // As if a capture's rate control had already moved off 1.
  c.ratio = 1.0001;
  c.rate_loop.target_ppm = 100.0;
  std::vector<int16_t> source;
  uint32_t noise = 99;
  for (uint64_t i = 0; i < 2 * 30000; ++i) {
    noise = noise * 1103515245u + 12345u;
    source.push_back(static_cast<int16_t>(noise >> 16));
  }
  // Far above the target first (20,000 frames against 2,646), then drained
  // below it (the pulls run on with a few frames fed between them).
  feed_ddr_cache(c, PcmBlock(source.begin(), source.begin() + 2 * 20000), info_at(0, 20000, 1000000), 1000000);
  std::vector<int16_t> out, received;
  uint64_t fed = 20000;
  for (int k = 0; k < 75; ++k) {
    while (pull_ddr_packet_frames(c, out, false, 1000000)) received.insert(received.end(), out.begin(), out.end());
    if (fed + 100 > 30000) break;
    feed_ddr_cache(c, PcmBlock(source.begin() + 2 * fed, source.begin() + 2 * (fed + 100)), info_at(fed, 100, 1000000),
                   1000000);
    fed += 100;
  }
  ASSERT_GT(received.size(), 2u * 25000u);
  const bool unchanged = std::equal(received.begin(), received.end(), source.begin());
  EXPECT_EQ(unchanged, p.exact);
  EXPECT_EQ(c.ratio == 1.0, p.exact) << c.ratio;
}

INSTANTIATE_TEST_SUITE_P(Sources, DdrSourceClockTest,
                         testing::Values(ClockCase{"audio_file", 1, true}, ClockCase{"test_tone", 3, true},
                                         ClockCase{"loopback_capture_rate_controlled", 2, false}),
                         [](const testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });
