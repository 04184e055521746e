/*
 * Checks two rules applied once a second: a score from 0 to 100 that sums up network trouble, and
 * a governor that answers unmet retransmission requests with ever stronger steps. Both change
 * running state passed in by the caller, so the tests play sequences of seconds in which earlier
 * calls decide what later ones do. The governor acts through hooks, which GovernorRun fills with
 * recorders.
 */
#include "playback/health/network_cache_score.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(NetworkCacheScore, IncrementTable) {
  struct Case {
    const char* name;
    NetworkTickSigns signs;
    int32_t increment;
  };
  // Arguments follow the field order of NetworkTickSigns. The counters here share one type, so
  // swapping two of them would still compile and test the wrong sign.
  auto signs = [](uint64_t pt85, uint64_t missed, uint64_t fb_fail, uint64_t streak, uint64_t late, uint64_t seq,
                  uint64_t ts, double jitter) {
    return NetworkTickSigns{pt85, missed, fb_fail, streak, late, seq, ts, jitter};
  };
  // Signs add up, and a sign is not counted per packet: three pt85 requests add 1. The
  // "everything" case is 14 for the first four signs, 3 for late packets, 4 for the sequence and
  // timestamp gaps together and 3 for jitter, 24 in all.
  const Case cases[] = {
      {"clean", signs(0, 0, 0, 0, 0, 0, 0, 0.0), 0},
      {"miss+fail+streak2", signs(0, 1, 1, 2, 0, 0, 0, 0.0), 13},
      {"miss+fail+streak2+pt85", signs(3, 1, 1, 2, 0, 0, 0, 0.0), 14},
      {"streak1 adds nothing", signs(0, 0, 0, 1, 0, 0, 0, 0.0), 0},
      {"late 10", signs(0, 0, 0, 0, 10, 0, 0, 0.0), 0},
      {"late 11", signs(0, 0, 0, 0, 11, 0, 0, 0.0), 1},
      {"late 51", signs(0, 0, 0, 0, 51, 0, 0, 0.0), 3},
      {"timestamp gap", signs(0, 0, 0, 0, 0, 0, 1, 0.0), 4},
      {"jitter 1.0", signs(0, 0, 0, 0, 0, 0, 0, 1.0), 0},
      {"jitter 1.5", signs(0, 0, 0, 0, 0, 0, 0, 1.5), 1},
      {"jitter 3.5", signs(0, 0, 0, 0, 0, 0, 0, 3.5), 3},
      {"everything", signs(1, 1, 1, 2, 99, 1, 1, 9.0), 24},
  };
  for (const Case& c : cases) EXPECT_EQ(network_score_increment(c.signs), c.increment) << c.name;
}

TEST(NetworkCacheScore, RisesFastDecaysByOneAndStaysWithinBounds) {
  NetworkCacheScore score;
  // Worth 24 a second: 24, 48, 72, 96, then 120 held at 100. The returned flag tells whether the
  // second deserves a log line.
  NetworkTickSigns worst{1, 1, 1, 2, 99, 1, 1, 9.0};
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(apply_network_score_second(score, worst));
  EXPECT_EQ(score.score, 100);
  EXPECT_EQ(score.clean_seconds, 0);

  // One clean second takes the score from 1 to 0 and the next leaves it there, while clean_seconds
  // goes on counting.
  score = NetworkCacheScore{1, 0};
  EXPECT_FALSE(apply_network_score_second(score, NetworkTickSigns{}));
  EXPECT_EQ(score.score, 0);
  EXPECT_FALSE(apply_network_score_second(score, NetworkTickSigns{}));
  EXPECT_EQ(score.score, 0);
  EXPECT_EQ(score.clean_seconds, 2);

  // Jitter alone scores silently; a late count of 11 is worth a line.
  NetworkTickSigns jitter;
  jitter.jitter_ms = 4.0;
  EXPECT_FALSE(apply_network_score_second(score, jitter));
  EXPECT_EQ(score.score, 3);
  NetworkTickSigns late;
  late.late_delta = 11;
  EXPECT_TRUE(apply_network_score_second(score, late));
}

TEST(NetworkCacheScore, LinesCarryTheirKeysInOrder) {
  NetworkTickSigns signs{2, 1, 0, 0, 12, 0, 0, 0.5};
  EXPECT_EQ(format_network_cache_score_line(NetworkCacheScore{7, 0}, signs, 64, ""),
            "zeVAdez BREL_STYLE_NETWORK_CACHE_SCORE: score=7 clean_seconds=0 pt85_delta=2 pt85_missed_delta=1 "
            "feedback_fail_delta=0 feedback_fail_streak=0 late_delta=12 reservoir_low_streak=0 current_cache_ms=64 "
            "current_cache_label=unknown "
            "policy=reservoir_only_does_not_score_network_glitch_sysvad_ddr_prime_active_no_cache_raise");
  EXPECT_EQ(format_rtx_activity_line(2, 1, 300, 16384),
            "zeVAdez NETWORK_GOVERNOR_RTX_ACTIVITY: pt85_delta=2 missed_delta=1 cache_depth=300 "
            "cache_capacity=16384 action=score_network_glitch_not_immediate_2sec_escalation");
}

// Drives the governor second by second and records what it did.
struct GovernorRun {
  uint32_t streak = 0;
  bool flush_result = false;
  std::vector<std::string> actions;
  std::vector<std::string> lines;
  std::vector<uint32_t> streaks;

  void second(uint64_t missed, uint64_t fail_streak) {
    // The hooks are given by position: time-sync burst, flush, rebuild, and the authority text
    // that ends the flush and rebuild lines. The first three record themselves in call order,
    // which the table compares.
    RtxGovernorActions hooks{[this] { actions.push_back("pt84"); },
                             [this] {
                               actions.push_back("flush");
                               return flush_result;
                             },
                             [this] { actions.push_back("rebuild"); },
                             [] { return std::string("graph_authority: phase=Running"); }};
    const std::string line = run_rtx_governor_second(streak, missed, fail_streak, hooks);
    // A second without a step returns an empty line, so lines holds one entry per step while
    // streaks gets one per second.
    if (!line.empty()) lines.push_back(line);
    streaks.push_back(streak);
  }
};

TEST(RtxGovernor, EscalationTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> seconds;  // missed, fail streak
    bool flush_result;
    std::vector<std::string> actions;
    std::vector<uint32_t> streaks;
  };
  // A second with misses adds one whatever their number (5 takes 2 to 3), and a clean one takes
  // one off, down to 0. Steps come at 2, 4 and 6, and only on the way up: the last case falls from
  // 3 to 2 without a step, then acts on climbing back to 2. A nonzero fail streak holds back the
  // first two steps but not the rebuild, and a successful flush puts the streak at 0 at once.
  const Case cases[] = {
      {"two misses: PT84 only", {{1, 0}, {1, 0}}, false, {"pt84"}, {1, 2}},
      {"four misses, FLUSH succeeds", {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {0, 0}}, true, {"pt84", "flush"},
       {1, 2, 3, 0, 0}},
      {"six misses, FLUSH fails, rebuild even while feedback fails",
       {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 3}, {1, 3}}, false, {"pt84", "flush", "rebuild"}, {1, 2, 3, 4, 5, 6}},
      {"failing feedback: no light steps", {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, true, {}, {1, 2, 3, 4}},
      {"miss then clean", {{1, 0}, {0, 0}}, false, {}, {1, 0}},
      {"clean second at streak two acts not", {{1, 0}, {1, 0}, {5, 0}, {0, 0}, {0, 0}, {1, 0}}, false,
       {"pt84", "pt84"}, {1, 2, 3, 2, 1, 2}},
  };
  for (const Case& c : cases) {
    GovernorRun run;
    run.flush_result = c.flush_result;
    for (const auto& [missed, fail_streak] : c.seconds) run.second(missed, fail_streak);
    EXPECT_EQ(run.actions, c.actions) << c.name;
    EXPECT_EQ(run.streaks, c.streaks) << c.name;
  }
}

TEST(RtxGovernor, LinesOfEachStep) {
  GovernorRun run;
  // flush_result stays false, so the streak is not reset at 4 and reaches the rebuild at 6: three
  // lines from six seconds.
  for (int i = 0; i < 6; ++i) run.second(1, 0);
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[0],
            "zeVAdez WIP016_NET_RECOVERY_RTX_PT84_ONLY: unfulfilled_streak=2 "
            "action=pt84_resync_no_FLUSH_no_rebuild feedback_healthy=true");
  EXPECT_EQ(run.lines[1],
            "zeVAdez WIP016_NET_RECOVERY_RTX_SOFT_FLUSH_ATTEMPT: unfulfilled_streak=4 flush_ok=false "
            "action=wait_for_rebuild_threshold graph_authority: phase=Running");
  EXPECT_EQ(run.lines[2],
            "zeVAdez WIP016_NET_RECOVERY_RECEIVER_UNRECOVERABLE_RTX: unfulfilled_streak=6 "
            "action=full_SETUP_RECORD_rebuild rtp_timestamp_step_preserved=352 soft_flush_threshold=4 "
            "rebuild_threshold=6 graph_authority: phase=Running");

  GovernorRun healed;
  healed.flush_result = true;
  for (int i = 0; i < 4; ++i) healed.second(1, 0);
  EXPECT_NE(healed.lines.back().find("flush_ok=true action=resume_same_RTSP_session"), std::string::npos);
  EXPECT_EQ(healed.streak, 0u);
}

}  // namespace
