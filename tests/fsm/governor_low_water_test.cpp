// The runtime buffer governor's bands and trims, and the low-water controller
// driven by a stepped clock.
#include <gtest/gtest.h>

#include "fsm/buffer_governor.h"
#include "fsm/low_water.h"
#include "support/line_check.h"

namespace {
using fsm_test::parse_all;

// A live loopback source on a running graph. The other inputs keep their defaults, so the backlog
// alone picks the band.
BufferGovernorInput wasapi(uint64_t backlog) {
  BufferGovernorInput in;
  in.source = SourceKind::WasapiLoopback;
  in.graph_running_like = true;
  in.estimated_live_backlog_frames = backlog;
  return in;
}

struct BandCase {
  uint64_t backlog;
  std::string state, action;
  // Frames to drop. The test also expects graph_authorized to be true exactly when this is not 0.
  uint64_t trim;
};

class GovernorBands : public ::testing::TestWithParam<BandCase> {};

TEST_P(GovernorBands, WasapiBacklogPicksBandAndTrim) {
  const BandCase& c = GetParam();
  RuntimeBufferGovernorMachine m;
  reset_buffer_governor(m, 5, "playback_worker_start");
  // Takes the line that the first decision writes on leaving Priming, so that it does not count
  // among the lines checked below.
  std::string ignored;
  decide_buffer_governor(m, wasapi(3000), ignored);  // leave Priming first
  std::string log;
  const BufferGovernorDecision d = decide_buffer_governor(m, wasapi(c.backlog), log);
  EXPECT_EQ(buffer_governor_action_name(d.action), c.action);
  EXPECT_EQ(d.trim_frames, c.trim);
  EXPECT_EQ(buffer_governor_state_name(get_session_machine_state(m)), c.state);
  EXPECT_EQ(d.graph_authorized, c.trim != 0);
  // With packets of 352 frames, the target is 8 packets, the soft limit 12 and the hard limit 16.
  // The emergency limit of 11025 frames is 250 ms at 44100 Hz.
  EXPECT_EQ(d.target_frames, 2816u);
  EXPECT_EQ(d.soft_high_frames, 4224u);
  EXPECT_EQ(d.hard_high_frames, 5632u);
  EXPECT_EQ(d.emergency_high_frames, 11025u);
  const auto lines = parse_all(log);
  // Backlog 4224 trims nothing and still expects a line, because the state moves on from
  // TargetCushionReady, where the tick with 3000 left it.
  const bool line_expected = c.action != "ObserveOnly" || c.state != "TargetCushionReady";
  ASSERT_EQ(lines.size(), line_expected ? 1u : 0u);
  if (line_expected) {
    EXPECT_EQ(lines[0].head, "duVUrav WIP016H11K_RUNTIME_BUFFER_GOVERNOR_DECISION");
    EXPECT_EQ(lines[0].at("trim_frames"), std::to_string(c.trim));
    EXPECT_EQ(lines[0].at("to"), c.state);
    EXPECT_EQ(lines[0].pairs.size(), 22u);
  }
}

// A backlog equal to a limit still belongs to the band below it: 4224 is healthy and 4225 is soft
// high. The soft band drops one packet whatever the excess, while the upper two cut back to the
// target: 5633 - 2816 = 2817 and 11026 - 2816 = 8210.
INSTANTIATE_TEST_SUITE_P(Thresholds, GovernorBands,
                         ::testing::Values(BandCase{4224, "RunningHealthy", "ObserveOnly", 0},
                                           BandCase{4225, "WasapiLatencySoftHigh", "WasapiSoftTrimOnePacket", 352},
                                           BandCase{5632, "WasapiLatencySoftHigh", "WasapiSoftTrimOnePacket", 352},
                                           BandCase{5633, "WasapiLatencyHardHigh", "WasapiHardTrimToTarget", 2817},
                                           BandCase{11025, "WasapiLatencyHardHigh", "WasapiHardTrimToTarget", 8209},
                                           BandCase{11026, "WasapiLatencyEmergency", "WasapiEmergencyRebaseToTarget",
                                                    8210}),
                         [](const auto& info) { return "Backlog" + std::to_string(info.param.backlog); });

struct ObserveCase {
  const char* label;
  BufferGovernorInput input;
  std::string state, action, reason;
};

// Starts from a backlog of 20000, far above the emergency limit of 11025, so a result without a
// trim proves that another rule won over the backlog. The edit runs last and can override the
// source as well.
BufferGovernorInput with(SourceKind source, std::function<void(BufferGovernorInput&)> edit) {
  BufferGovernorInput in = wasapi(20000);
  in.source = source;
  edit(in);
  return in;
}

class GovernorRules : public ::testing::TestWithParam<ObserveCase> {};

TEST_P(GovernorRules, FirstRuleThatHoldsDecides) {
  RuntimeBufferGovernorMachine m;
  reset_buffer_governor(m, 5, "r");
  std::string log;
  // Decides straight after the reset, so each expected state is reached from Priming in a single
  // call.
  const BufferGovernorDecision d = decide_buffer_governor(m, GetParam().input, log);
  EXPECT_EQ(buffer_governor_state_name(get_session_machine_state(m)), GetParam().state);
  EXPECT_EQ(buffer_governor_action_name(d.action), GetParam().action);
  EXPECT_EQ(d.reason, GetParam().reason);
  EXPECT_EQ(d.trim_frames, 0u);
}

using K = SourceKind;
// Cases with two triggers fix the order of the rules: a graph that is not running wins over
// degraded control, and an underflow wins over late packets. The risk cases use the Unknown
// source, which gets no trim even at this backlog. The decoder stall has to exceed 50, so 50 is
// still healthy and 51 is not.
INSTANTIATE_TEST_SUITE_P(
    Rules, GovernorRules,
    ::testing::Values(ObserveCase{"GraphTestFirst",
                                  with(K::WasapiLoopback,
                                       [](auto& in) {
                                         in.graph_running_like = false;
                                         in.control_degraded = true;
                                       }),
                                  "Priming", "SuspendTrimGraphNotRunning", "graph_not_running_like"},
                      ObserveCase{"FeedbackStreakTwo",
                                  with(K::WasapiLoopback, [](auto& in) { in.feedback_fail_streak = 2; }), "NetworkRisk",
                                  "SuspendTrimControlDegraded", "control_or_feedback_degraded"},
                      ObserveCase{"AudioFile", with(K::AudioFile, [](auto&) {}), "RunningHealthy", "NoTrimForAudioFile",
                                  "audio_file_no_live_trim"},
                      ObserveCase{"TestTone", with(K::TestTone, [](auto&) {}), "RunningHealthy", "NoTrimForTestTone",
                                  "test_tone_no_live_trim"},
                      ObserveCase{"UnderflowBeforeLate",
                                  with(K::Unknown,
                                       [](auto& in) {
                                         in.reservoir_underflow = 1;
                                         in.rtp_late_events = 3;
                                       }),
                                  "ReservoirRisk", "ObserveOnly", "reservoir_underflow_observe"},
                      ObserveCase{"NetworkRisk", with(K::Unknown, [](auto& in) { in.network_error_events = 1; }),
                                  "NetworkRisk", "ObserveOnly", "network_risk_observe"},
                      ObserveCase{"StallAt51", with(K::Unknown, [](auto& in) { in.decoder_stall_level = 51; }),
                                  "DecoderStallSuspected", "ObserveOnly", "decoder_stall_observe"},
                      ObserveCase{"StallAt50IsHealthy", with(K::Unknown, [](auto& in) { in.decoder_stall_level = 50; }),
                                  "RunningHealthy", "ObserveOnly", "generic_observe"}),
    [](const auto& info) { return info.param.label; });

TEST(Governor, DdrFallbackShowsInLineNotInSnapshot) {
  RuntimeBufferGovernorMachine m;
  reset_buffer_governor(m, 5, "r");
  BufferGovernorInput in = wasapi(0);
  // With a backlog estimate of 0 the governor derives one from this time: 100 ms at 44.1 frames
  // per ms gives 4410. That is above the soft limit of 4224, so one packet is trimmed.
  in.ddr_ms = 100;
  std::string log;
  const BufferGovernorDecision d = decide_buffer_governor(m, in, log);
  EXPECT_EQ(d.action, BufferGovernorAction::WasapiSoftTrimOnePacket);
  EXPECT_EQ(d.trim_frames, 352u);
  EXPECT_EQ(parse_all(log).at(0).at("estimated_live_backlog_frames"), "4410");
  const auto snap =
      fsm_test::parse_kv_line(format_buffer_governor_snapshot(m, "duVUrav WIP016H11K_BUFFER_GOVERNOR_10S"));
  ASSERT_TRUE(snap.has_value());
  // The snapshot keeps the estimate as it was passed in, so for the same tick it shows 0 where the
  // decision line shows 4410.
  EXPECT_EQ(snap->at("estimated_live_backlog_frames"), "0");
}

TEST(Governor, CushionLastsOneTickAndQuietTicksWriteNothing) {
  RuntimeBufferGovernorMachine m;
  reset_buffer_governor(m, 5, "r");
  std::vector<std::string> writes;
  // The input stays the same, so the first two lines come from state changes alone: Priming to
  // TargetCushionReady, then on to RunningHealthy. The third tick changes nothing and writes
  // nothing.
  for (int tick = 0; tick < 3; ++tick) {
    std::string log;
    decide_buffer_governor(m, wasapi(3000), log);
    writes.push_back(log.empty() ? "" : parse_all(log).at(0).at("to"));
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"TargetCushionReady", "RunningHealthy", ""}));
  for (int tick = 0; tick < 2; ++tick) {
    std::string log;
    BufferGovernorInput in = wasapi(3000);
    in.source = SourceKind::AudioFile;
    decide_buffer_governor(m, in, log);
    EXPECT_EQ(parse_all(log).size(), 1u) << "audio-file decisions are never ObserveOnly";
  }
  // Five decisions have been made by now. The reset must wipe their inputs, action and reason, and
  // leave only the new session id and the reset's own label.
  reset_buffer_governor(m, 6, "again");
  EXPECT_EQ(format_buffer_governor_snapshot(m, "p"),
            "p: session_id=6 state=Priming source_queue_ms=0 hanoi_ms=0 ddr_ms=0 estimated_live_backlog_frames=0 "
            "packet_spsc_frames=0 graph_running_like=false receiver_pll_enabled=false receiver_pll_locked=false "
            "action=ObserveOnly trim_frames=0 reason=observe last_transition=reset:again");
}

// The low-water controller with a stepped clock.
class LowWater : public ::testing::Test {
 protected:
  void SetUp() override { reset_low_water(m, 0, "audio_worker_start"); }
  // Feeds one tick to the fixture's machine. Time comes only from now, in microseconds, so a test
  // can land exactly on a limit without sleeping. A test that leaves marker at 0 reports no
  // progress.
  LowWaterDecision eval(uint64_t ddr, uint64_t queue, uint64_t now, uint64_t marker = 0) {
    LowWaterInput in;
    in.experiment_enabled = true;
    in.prime_complete = true;
    in.ddr_frames = ddr;
    in.packet_queue_packets = queue;
    in.now_us = now;
    in.progress_marker = marker;
    return evaluate_low_water(m, in, log);
  }
  LowWaterMachine m;
  std::string log;
};

TEST_F(LowWater, CriticalTicksEnterGuardOnlyAfter8ms) {
  eval(1408, 3, 1000);  // six-packet reserve: Steady
  EXPECT_EQ(get_session_machine_state(m), LowWaterState::Steady);
  // 704 frames are two packets of 352, which counts as critical. The first such tick only boosts
  // the refill and starts the 8 ms that lead to the guard.
  LowWaterDecision d = eval(704, 0, 2000);
  EXPECT_EQ(d.reason, "critical_candidate_refill_first_tick");
  EXPECT_EQ(d.state, LowWaterState::RefillBoost);
  EXPECT_EQ(low_water_refill_boost_entries(m), 1u);
  EXPECT_EQ(low_water_events(m), 1u);
  // One microsecond short of 8 ms still holds, and exactly 8 ms enters the guard. The reason there
  // speaks of two ticks although it is the third critical one, because the time has to pass as
  // well.
  EXPECT_EQ(eval(704, 0, 2000 + 7999).reason, "critical_candidate_refill_hold");
  d = eval(704, 0, 2000 + 8000);
  EXPECT_EQ(d.reason, "critical_two_consecutive_ticks");
  EXPECT_EQ(d.state, LowWaterState::CriticalGuard);
  EXPECT_EQ(d.source_pop_limit, 2u);
  EXPECT_EQ(d.packet_refill_target, 4u);
  EXPECT_EQ(low_water_critical_guard_entries(m), 1u);
  for (const auto& line : parse_all(log)) EXPECT_EQ(line.head, "duVUrav_RC1 EXPERIMENT30_LOW_WATER_STATE");
}

TEST_F(LowWater, SixPacketRecoveryNeedsThreeTicksOver16ms) {
  eval(1056, 0, 1000);  // not critical (P=3) but low: RefillBoost
  ASSERT_EQ(get_session_machine_state(m), LowWaterState::RefillBoost);
  const uint64_t start = 100000;
  // 1408 frames are four packets, and two queued ones make the six. Three ticks at that reserve
  // are not enough by themselves: the third comes at 15999 us, and only the tick at 16000 us ends
  // the boost.
  for (uint64_t at : {start, start + 8000, start + 15999}) {
    EXPECT_EQ(eval(1408, 2, at).reason, "steady_recovery_hysteresis");
    EXPECT_EQ(get_session_machine_state(m), LowWaterState::RefillBoost);
  }
  EXPECT_EQ(eval(1408, 2, start + 16000).reason, "reserve_recovered_six_packets_three_ticks");
  EXPECT_EQ(get_session_machine_state(m), LowWaterState::Steady);
  // Counted from the tick at 1000 that entered RefillBoost, not from the start of the recovery:
  // 116000 - 1000 = 115000 us.
  EXPECT_EQ(low_water_max_refill_duration_us(m), start + 16000 - 1000);
}

TEST_F(LowWater, GuardWithProgressNeverStopsAndWithoutProgressLatches) {
  eval(1408, 3, 1000);
  eval(0, 0, 2000);
  // Exactly 8 ms after the first critical tick at 2000, which is just enough to enter the guard.
  eval(0, 0, 10000);
  ASSERT_EQ(get_session_machine_state(m), LowWaterState::CriticalGuard);
  uint64_t now = 10000;
  // The marker moves every 10 ms for 400 ms in all, far beyond the 120 ms limit. The guard holds
  // without a stop because each move restarts the time without progress.
  for (uint64_t marker = 1; marker <= 40; ++marker) {
    now += 10000;
    EXPECT_FALSE(eval(0, 0, now, marker).controlled_stop);
  }
  // The marker repeats the loop's last value, so no progress has been seen for exactly 120 ms.
  const LowWaterDecision stop = eval(0, 0, now + 120000, 40);
  EXPECT_TRUE(stop.controlled_stop);
  EXPECT_EQ(stop.reason, "critical_reserve_no_progress_120ms");
  EXPECT_FALSE(stop.source_pop_allowed);
  // Neither a full reserve nor a new marker lifts the stop once it has been taken.
  const LowWaterDecision latched = eval(4000, 10, now + 200000, 41);
  EXPECT_EQ(latched.reason, "controlled_stop_latched");
  EXPECT_TRUE(latched.controlled_stop);
  // A default input has the experiment switched off. That leads out of the latched stop into
  // Disabled, but pops from the source stay forbidden.
  LowWaterInput off;
  off.now_us = now + 300000;
  const LowWaterDecision disabled = evaluate_low_water(m, off, log);
  EXPECT_EQ(disabled.state, LowWaterState::Disabled);
  EXPECT_FALSE(disabled.source_pop_allowed);
  EXPECT_EQ(disabled.reason, "experiment_disabled_or_graceful_drain");
}

struct AdmissionCase {
  uint64_t queued;
  uint64_t inflight;
  bool allowed;
};

class LowWaterAdmission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(LowWaterAdmission, SourcePopLimitIsSixPackets) {
  LowWaterMachine m;
  std::string log;
  // prime_complete is left at its default, so the machine stays in Priming and the admission rule
  // is tested there.
  LowWaterInput in;
  in.experiment_enabled = true;
  in.queued_source_ddr_frames = GetParam().queued;
  in.inflight_frames = GetParam().inflight;
  const LowWaterDecision d = evaluate_low_water(m, in, log);
  EXPECT_EQ(d.state, LowWaterState::Priming);
  EXPECT_EQ(d.source_pop_allowed, GetParam().allowed);
}

// Queued and in-flight frames share a limit of 6 * 352 = 2112: 1760 + 352 just fits and 1761 + 352
// does not. In-flight frames have a limit of one packet of their own, so 353 is refused even with
// nothing queued.
INSTANTIATE_TEST_SUITE_P(Limits, LowWaterAdmission,
                         ::testing::Values(AdmissionCase{1760, 352, true}, AdmissionCase{1761, 352, false},
                                           AdmissionCase{0, 353, false}));

TEST(LowWaterReaders, MinimumReserveReadsZeroAfterReset) {
  LowWaterMachine m;
  reset_low_water(m, 0, "audio_worker_start");
  // Here 0 means that nothing has been sampled yet. The evaluation below brings the reading to
  // 1056 / 352 = 3, which a plain minimum starting at 0 could never reach.
  EXPECT_EQ(low_water_min_playable_reserve_packets(m), 0u);
  std::string log;
  LowWaterInput in;
  in.experiment_enabled = true;
  in.ddr_frames = 1056;
  in.packet_queue_packets = 0;
  evaluate_low_water(m, in, log);
  EXPECT_EQ(low_water_min_playable_reserve_packets(m), 3u);
  // The empty queue counts as an event although three packets of reserve remain, since the event
  // looks at the queue alone.
  EXPECT_EQ(low_water_packet_queue_empty_events(m), 1u);
}

}  // namespace
