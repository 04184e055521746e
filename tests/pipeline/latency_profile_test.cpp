/*
 * Checks the latency profile getters, the cache plan built from a profile and the live push size
 * against fixed numbers. The getters are asked with ids outside the known range, which must all
 * fall back to profile 1. The plan is tested through its public entry for all three profiles, then
 * through the function that takes a target in milliseconds, to reach the borders between tiers.
 */
#include "pipeline/latency_profile.h"

#include <gtest/gtest.h>

#include "pipeline/playback_control.h"

TEST(LatencyProfile, UnknownIdsReadAsMonitoringInEveryGetter) {
  for (int32_t id : {3, -1, 99}) {
    EXPECT_EQ(get_latency_profile(id).id, 1) << id;
    EXPECT_STREQ(latency_profile_name(id), "Monitoring_60ms") << id;
    EXPECT_EQ(latency_profile_push_frames(id), 352u);
    EXPECT_EQ(latency_profile_file_prebuffer_frames(id), 2816u);
    EXPECT_EQ(latency_profile_wasapi_prebuffer_frames(id), 2816u);
    EXPECT_EQ(latency_profile_setup_latency_min(id), 22050u);
    EXPECT_EQ(latency_profile_setup_latency_max(id), 44100u);
    EXPECT_EQ(latency_profile_wasapi_capture_buffer_ms(id), 60u);
    EXPECT_EQ(latency_profile_wasapi_idle_sleep_ms(id), 2u);
  }
  // Profiles 0 and 2 must differ from the fallback; otherwise getters that ignored the id would
  // pass the loop above.
  EXPECT_EQ(latency_profile_setup_latency_max(2), 132300u);
  EXPECT_EQ(latency_profile_wasapi_capture_buffer_ms(0), 30u);
  EXPECT_EQ(latency_profile_wasapi_idle_sleep_ms(2), 5u);
}

struct PlanCase {
  int32_t profile;
  uint64_t target_ms;
  const char* tier;
  uint64_t cache, half, quarter;
};

class ProfilePlanTest : public testing::TestWithParam<PlanCase> {};

TEST_P(ProfilePlanTest, GivesTheTableOfThePlan) {
  const PlanCase& c = GetParam();
  const ProfileCacheTarget plan = plan_profile_initial_cache(c.profile, SourceKind::TestTone, 352);
  EXPECT_EQ(plan.target_ms, c.target_ms);
  EXPECT_EQ(plan.tier_label, c.tier);
  EXPECT_EQ(plan.cache_frames, c.cache);
  EXPECT_EQ(plan.cap_frames, c.cache);
  EXPECT_EQ(plan.half_frames, c.half);
  EXPECT_EQ(plan.quarter_frames, c.quarter);
  EXPECT_EQ(plan.music_profile, c.profile == 2);
  EXPECT_EQ(plan.source_label, "selected_type96_profile_initial_cache");
}

// The frame counts are whole packets of 352, rounded up. Profile 1 caches 9 packets (3168); half
// is 4.5, so 5 packets (1760), and a quarter is 2.25, so 3 packets (1056).
INSTANTIATE_TEST_SUITE_P(ThreeProfiles, ProfilePlanTest,
                         testing::Values(PlanCase{0, 32, "experiment_30ms_lab_only", 1760, 1056, 704},
                                         PlanCase{1, 64, "monitoring_60ms", 3168, 1760, 1056},
                                         PlanCase{2, 2004, "music_streaming_2000ms", 88704, 44352, 22176}));

TEST(ProfilePlan, PacketSizeZeroIsThePlainPacketAndLargerPacketsRoundTheCache) {
  const ProfileCacheTarget zero = plan_profile_initial_cache(1, SourceKind::AudioFile, 0);
  const ProfileCacheTarget plain = plan_profile_initial_cache(1, SourceKind::AudioFile, 352);
  EXPECT_EQ(zero.cache_frames, plain.cache_frames);
  EXPECT_EQ(zero.target_ms, plain.target_ms);
  // 400 does not divide the 352-frame results, so the remainders show that the given packet size
  // sets the rounding.
  const ProfileCacheTarget big = plan_profile_initial_cache(1, SourceKind::AudioFile, 400);
  EXPECT_EQ(big.cache_frames % 400, 0u);
  EXPECT_EQ(big.half_frames % 400, 0u);
  EXPECT_EQ(big.quarter_frames % 400, 0u);
}

// The profile id stays 1 throughout, so the label follows the milliseconds alone: up to 35, 36 to
// 90, and from 91. A null source label gives the default text.
TEST(ProfilePlan, TierLabelBoundariesAndDefaultSourceLabel) {
  EXPECT_EQ(fill_profile_cache_target(1, 352, 35, nullptr, false).tier_label, "experiment_30ms_lab_only");
  EXPECT_EQ(fill_profile_cache_target(1, 352, 36, nullptr, false).tier_label, "monitoring_60ms");
  EXPECT_EQ(fill_profile_cache_target(1, 352, 90, nullptr, false).tier_label, "monitoring_60ms");
  EXPECT_EQ(fill_profile_cache_target(1, 352, 91, nullptr, false).tier_label, "music_streaming_2000ms");
  EXPECT_EQ(fill_profile_cache_target(1, 352, 91, nullptr, false).source_label, "brel_style_cache_target");
}

TEST(PlaybackControl, PushFramesNeverReadBelowSixtyFour) {
  PlaybackControl control(0.1f, 1760, 88352);
  // 0 and 1 are raised to 64, 64 stays, and 65 shows that the floor does not hold larger values
  // down.
  for (auto [push, stored] : {std::pair<uint64_t, uint32_t>{0, 64}, {1, 64}, {64, 64}, {65, 65}}) {
    (void)set_live_push_and_prebuffer_frames(control, push, 10);
    EXPECT_EQ(live_push_frames(control), stored) << push;
  }
}
