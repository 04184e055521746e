// The WASAPI latency governor's trims of the live cache, with synthetic
// capture times and a clock the test steps.
#include <gtest/gtest.h>

#include <cmath>

#include "fsm/buffer_governor.h"
#include "pipeline/ddr_cache.h"
#include "pipeline/ddr_governor_trims.h"

namespace {

constexpr int64_t kNow = 10'000'000;

// A governed cache that is already streaming: the trims wait for the startup gate.
// The ladder is judged on the cache's own level: a rate-controlled capture
// holds its trims through bursts, which the live-cache pitch runs judge.
DdrCache governed_cache(bool graph_owned) {
  DdrCache c;
  c.rate_controlled = false;
  c.governor = DdrGovernorSettings{true, graph_owned, 2816, 4224, 5632, 11025};
  c.target_frames = 2816;
  c.prime_satisfied = true;
  return c;
}

// Feeds one block whose first frame was captured `age_us` before now, as a
// capture clock would stamp it.
void feed_aged(DdrCache& c, uint64_t frames, int64_t age_us, int64_t now = kNow) {
  PcmBlockInfo info{0, static_cast<uint32_t>(frames), static_cast<uint64_t>(now - age_us), true, true};
  feed_ddr_cache(c, PcmBlock(2 * frames, 1), info, now);
}

}  // namespace

struct LadderCase {
  const char* name;
  uint64_t cached;
  uint64_t after;
  const char* action;
  uint64_t emergencies;
};

class LocalLadderTest : public testing::TestWithParam<LadderCase> {};

TEST_P(LocalLadderTest, CutsByDepthWithFreshCaptureTimes) {
  const LadderCase& p = GetParam();
  DdrCache c = governed_cache(false);
  feed_aged(c, p.cached, 0);
  EXPECT_EQ(ddr_cached_frames(c), p.after);
  EXPECT_EQ(c.last_trim_action, p.action);
  EXPECT_EQ(c.emergency_rebases, p.emergencies);
}

INSTANTIATE_TEST_SUITE_P(
    Depths, LocalLadderTest,
    testing::Values(LadderCase{"soft", 4300, 3948, "soft_trim_one_packet", 0},
                    LadderCase{"hard", 6000, 2816, "hard_trim_to_target", 0},
                    LadderCase{"emergency", 12000, 2816, "emergency_rebase", 1},
                    LadderCase{"below_soft", 4000, 4000, "observe", 0}),
    [](const testing::TestParamInfo<LadderCase>& info) { return std::string(info.param.name); });

TEST(GovernorTrims, GraphOwnedDecisionsActPerFedBlock) {
  GovernorDecisionFields decision;
  DdrCache c = governed_cache(true);
  c.decision = &decision;
  decision.action = static_cast<int32_t>(BufferGovernorAction::WasapiSoftTrimOnePacket);
  feed_aged(c, 4300, 0);
  EXPECT_EQ(ddr_cached_frames(c), 3948u);
  decision.action = static_cast<int32_t>(BufferGovernorAction::ObserveOnly);
  feed_aged(c, 1000, 0);
  EXPECT_EQ(ddr_cached_frames(c), 4948u);
  EXPECT_EQ(c.last_trim_action, "graph_owned_observe_or_suspended");

  DdrCache e = governed_cache(true);
  e.decision = &decision;
  decision.action = static_cast<int32_t>(BufferGovernorAction::WasapiEmergencyRebaseToTarget);
  decision.trim_frames = 1000;
  feed_aged(e, 12000, 0);
  EXPECT_EQ(ddr_cached_frames(e), 11000u);
  feed_aged(e, 100, 0);
  EXPECT_EQ(ddr_cached_frames(e), 10100u);
  feed_aged(e, 100, 0);
  EXPECT_EQ(ddr_cached_frames(e), 10200u);  // no longer above the emergency threshold
}

TEST(GovernorTrims, OldCaptureTimesRebaseAShallowCacheToTheTarget) {
  DdrCache c = governed_cache(true);
  feed_aged(c, 3500, 300000);
  EXPECT_EQ(ddr_cached_frames(c), 2816u);
  EXPECT_EQ(c.trim_events, 1u);
  EXPECT_EQ(c.emergency_rebases, 1u);

  DdrCache shallow = governed_cache(true);
  feed_aged(shallow, 2816, 500000);
  EXPECT_EQ(ddr_cached_frames(shallow), 2816u);
  EXPECT_EQ(shallow.trim_events, 0u);
}

TEST(GovernorTrims, DisabledGovernorNeverTrimsAndLeavesTheAgeSignalInvalid) {
  DdrCache c;
  PcmBlockInfo not_native{0, 20000, 0, false, false};
  feed_ddr_cache(c, PcmBlock(40000, 1), not_native, kNow);
  update_source_age_stats(c, kNow + 400000);
  EXPECT_EQ(ddr_cached_frames(c), 20000u);
  EXPECT_EQ(c.trim_events, 0u);
  EXPECT_FALSE(c.age.signal_valid);
  EXPECT_EQ(c.age.p95_us, 0u);
  EXPECT_EQ(c.age.max_us, 0u);
}

TEST(GovernorTrims, SourceAgeFollowsTheSteppedClock) {
  DdrCache c = governed_cache(false);
  feed_aged(c, 2000, 0);
  update_source_age_stats(c, kNow + 50000);
  EXPECT_TRUE(c.age.signal_valid);
  EXPECT_EQ(c.age.max_us, 50000u);
  EXPECT_EQ(c.age.live_spans, 1u);
  EXPECT_EQ(c.age.newest_live_frame_index, 1999u);
}

// A rate-controlled capture's cache is trimmed by where it stands against
// the level it holds at its target, once bursts caught up: a cache that
// stands high is trimmed even after a stall moved the level the loop holds
// up to it; one that only leaps with a burst the sender is owed (its
// standing level on target) is held back, and the cache says why.
struct CaptureGateCase {
  const char* name;
  double reference, smoothed;  // the rate loop's, in level frames; the target level is 3000
  uint64_t cached;
  uint64_t after;
  const char* action;
};

class CaptureGateTest : public testing::TestWithParam<CaptureGateCase> {};

TEST_P(CaptureGateTest, JudgesTheStandingLevelAgainstTheTarget) {
  const CaptureGateCase& p = GetParam();
  GovernorDecisionFields decision;
  decision.action = static_cast<int32_t>(BufferGovernorAction::WasapiHardTrimToTarget);
  DdrCache c = governed_cache(true);
  c.decision = &decision;
  c.rate_controlled = true;
  c.rate_loop.gathering = false;
  c.rate_loop.target_level = 3000.0;
  c.rate_loop.reference = p.reference;
  c.rate_loop.smoothed_level = p.smoothed;
  feed_aged(c, p.cached, 0);
  EXPECT_EQ(ddr_cached_frames(c), p.after);
  EXPECT_EQ(c.last_trim_action, p.action);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, CaptureGateTest,
    testing::Values(CaptureGateCase{"high_after_a_rebase", 9100.0, 9100.0, 9000, 2816,
                                    "graph_owned_hard_trim_to_target"},
                    CaptureGateCase{"high_and_held", 3000.0, 9100.0, 9000, 2816,
                                    "graph_owned_hard_trim_to_target"},
                    CaptureGateCase{"burst_for_an_owed_sender", 3000.0, 3050.0, 9000, 9000, "capture_burst_observe"},
                    CaptureGateCase{"within_band", 3000.0, 3050.0, 4000, 4000, "observe"}),
    [](const testing::TestParamInfo<CaptureGateCase>& info) { return std::string(info.param.name); });
