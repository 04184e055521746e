// WASAPI and file source machines, source policy and policy lifecycle.
#include <gtest/gtest.h>

#include <cmath>

#include "fsm/media_sources.h"
#include "fsm/source_policy.h"
#include "support/line_check.h"

namespace {
using fsm_test::parse_all;
using fsm_test::q;
using W = WasapiSourceState;

// The steps form a chain in which each target is the next step's expected state, so their order
// matters. The refusal test also uses an entry's position to find the log line that belongs to it.
const std::vector<std::tuple<W, W, std::string>> kWasapiOpening = {
    {W::SourceIdle, W::EndpointSelected, "wasapi_endpoint_selected"},
    {W::EndpointSelected, W::AudioClientOpening, "wasapi_audio_client_opening"},
    {W::AudioClientOpening, W::FormatResolved, "wasapi_format_resolved_by_backend"},
    {W::FormatResolved, W::LoopbackStarted, "wasapi_loopback_started"}};

// Results are ignored and the loop never stops early. On a machine that is already past the
// opening, all four steps are therefore tried and each one is refused.
void open_wasapi(WasapiSourceMachine& m, std::string& log) {
  for (const auto& [from, to, op] : kWasapiOpening) transition_wasapi_source(m, from, to, op, log);
}

// One block handed to the per-block rule and what it must do.
struct Block {
  // Zero stands for an empty block, which follows different rules from a silent one.
  uint64_t frames;
  double level;
  std::string auto_to;  // empty: no line
  // The streak expected after this block, not the amount it adds.
  uint32_t silent_streak;
};

struct WasapiCase {
  const char* label;
  std::vector<Block> blocks;
  std::string end_state;
  // The sum of all frames in the blocks, silent ones included.
  uint64_t frames_seen;
};

class WasapiBlocks : public ::testing::TestWithParam<WasapiCase> {};

TEST_P(WasapiBlocks, PerBlockRuleWritesAutoLinesOnlyOnChange) {
  const WasapiCase& c = GetParam();
  WasapiSourceMachine m;
  reset_wasapi_source(m, "playback_worker_start");
  // The opening lines go to a log of their own, so each block's log can hold only what that block
  // caused.
  std::string open_log;
  open_wasapi(m, open_log);
  // The opening ends in this state, so it is the source of the first automatic change.
  std::string previous = "LoopbackStarted";
  uint64_t seen = 0;
  for (const Block& b : c.blocks) {
    std::string log;
    auto_update_wasapi_source(m, b.frames, b.level, log);
    // Added before the comparison because the line reports the total with the current block
    // already counted.
    seen += b.frames;
    const auto lines = parse_all(log);
    ASSERT_EQ(lines.size(), b.auto_to.empty() ? 0u : 1u);
    if (!b.auto_to.empty()) {
      char rms[64];
      // The expected level is formatted with the same %f conversion, giving six decimals: 0.0001
      // becomes "0.000100". It also avoids hard-coding how the platform's C library spells NaN.
      std::snprintf(rms, sizeof rms, "%f", b.level);
      EXPECT_EQ(log, "duVUrav WIP016H4_WASAPI_SOURCE_AUTO: from=" + previous + " to=" + b.auto_to +
                         " frames_seen=" + std::to_string(seen) + " rms=" + rms + "\n");
      // Only a block that writes a line moves this on, so the next line must start from the state
      // last reported.
      previous = b.auto_to;
    }
    EXPECT_EQ(m.silent_streak, b.silent_streak);
  }
  // The last transition is still the final opening step, although the state has moved on.
  // Automatic changes show up in the log and the state but do not touch last_transition.
  EXPECT_EQ(format_wasapi_source_snapshot(m, "END"),
            "END: state=" + c.end_state + " frames_seen=" + std::to_string(c.frames_seen) +
                " silent_streak=" + std::to_string(m.silent_streak) +
                " last_transition=FormatResolved->LoopbackStarted:wasapi_loopback_started");
}

// A level of exactly 0.0001 counts as silent, and so does NaN, for which every ordered comparison
// is false. In ThresholdIsSilent the streak runs 1, 2 and back to 0 while frames reach 3 * 480 =
// 1440. An empty block means a timeout straight after the start but changes nothing once frames
// arrive. The last case adds a closing total to its parts: 500 + 500 + 1000 = 2000.
INSTANTIATE_TEST_SUITE_P(
    Captures, WasapiBlocks,
    ::testing::Values(
        WasapiCase{"LoudBlocks", {{480, 0.5, "FramesArriving", 0}, {480, 0.5, "", 0}}, "FramesArriving", 960},
        WasapiCase{"ThresholdIsSilent",
                   {{480, 0.0001, "SilentButAlive", 1}, {480, 0.0, "", 2}, {480, 0.2, "FramesArriving", 0}},
                   "FramesArriving",
                   1440},
        WasapiCase{"NanIsSilent", {{10, std::nan(""), "SilentButAlive", 1}}, "SilentButAlive", 10},
        WasapiCase{"EmptyAfterStartTimesOut", {{0, 0.0, "NoFramesTimeout", 0}}, "NoFramesTimeout", 0},
        WasapiCase{"EmptyWhileArrivingChangesNothing",
                   {{480, 0.5, "FramesArriving", 0}, {0, 0.0, "", 0}},
                   "FramesArriving",
                   480},
        WasapiCase{"ClosingUpdateAddsTotalAgain",
                   {{500, 0.5, "FramesArriving", 0}, {500, 0.5, "", 0}, {1000, 0.001, "", 0}},
                   "FramesArriving",
                   2000}),
    [](const auto& info) { return info.param.label; });

TEST(WasapiSource, SecondCycleOpeningIsRefusedFourTimes) {
  WasapiSourceMachine m;
  std::string log;
  open_wasapi(m, log);
  // One loud block moves the machine to FramesArriving, a state that none of the opening steps
  // expects.
  auto_update_wasapi_source(m, 480, 0.5, log);
  std::string second;
  open_wasapi(m, second);
  const auto lines = parse_all(second);
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i].head, "duVUrav WIP016H4_WASAPI_SOURCE_REJECT");
    // Refusals appear in the order of the attempts, so line i belongs to step i of the opening.
    EXPECT_EQ(lines[i].at("op"), std::get<2>(kWasapiOpening[i]));
    EXPECT_EQ(lines[i].at("actual"), "FramesArriving");
  }
  // Each refusal overwrites the one before, so only the fourth is left.
  EXPECT_EQ(m.last_error,
            "invalid_transition op=wasapi_loopback_started expected=FormatResolved actual=FramesArriving");
}

TEST(WasapiSource, FailBeforeAnyBlockShowsTheDetail) {
  WasapiSourceMachine m;
  std::string log;
  open_wasapi(m, log);
  std::string end;
  fail_wasapi_source(m, "capture open failed hr=0x88890004", end);
  EXPECT_EQ(end, "duVUrav WIP016H4_WASAPI_SOURCE_FAIL: detail=\"capture open failed hr=0x88890004\"\n");
  // The detail shows up twice, after "fail:" in the last transition and as last_error. It is
  // quoted in the failure line but not in the snapshot. The last_error field is present only
  // because there is an error; the snapshots of healthy machines end without it.
  EXPECT_EQ(format_wasapi_source_snapshot(m, "END"),
            "END: state=SourceFailed frames_seen=0 silent_streak=0 last_transition=fail:capture open failed "
            "hr=0x88890004 last_error=capture open failed hr=0x88890004");
}

using F = FileSourceState;

struct FileUpdate {
  // Absolute values rather than increments: the snapshot must show them exactly as passed, unlike
  // the WASAPI frame count, which adds up.
  uint64_t queue, decoded, consumed;
  std::string auto_to;  // empty: no line
};

struct FileCase {
  const char* label;
  // The state is written straight into the machine, which spares each case the steps leading up to
  // it.
  F start;
  std::vector<FileUpdate> updates;
  std::string end_state;
};

class FileUpdates : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileUpdates, CounterRuleAdvancesAtMostOneStep) {
  const FileCase& c = GetParam();
  FileSourceMachine m;
  {
    // The inner scope releases the lock before the machine's functions are called. They take the
    // same mutex, and a std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(m.mutex);
    m.state = c.start;
  }
  for (const FileUpdate& u : c.updates) {
    std::string log;
    // Read before the update, since the line has to name the state the machine was leaving.
    const std::string from = file_source_state_name(get_machine_state(m));
    auto_update_file_source(m, u.queue, u.decoded, u.consumed, log);
    const std::string counts = " queue_frames=" + std::to_string(u.queue) +
                               " decoded_frames=" + std::to_string(u.decoded) +
                               " consumed_frames=" + std::to_string(u.consumed);
    EXPECT_EQ(log, u.auto_to.empty()
                       ? ""
                       : "duVUrav WIP016H4_FILE_SOURCE_AUTO: from=" + from + " to=" + u.auto_to + counts + "\n");
    // The counters are stored on every update, including those that change no state and write no
    // line.
    EXPECT_NE(format_file_source_snapshot(m, "S").find(counts), std::string::npos);
  }
  EXPECT_EQ(file_source_state_name(get_machine_state(m)), c.end_state);
}

// OneStepPerUpdate passes identical counters twice: the first call reaches QueueReady and the
// second MediaPacedFeeding, although the numbers would already justify both. An empty queue holds
// Prebuffering even with 1000 frames decoded. After the end of the file the machine waits while 5
// frames are queued and moves to QueueDrained at 0. Done accepts new counters but stays put.
INSTANTIATE_TEST_SUITE_P(
    Rule, FileUpdates,
    ::testing::Values(FileCase{"EmptyQueueKeepsPrebuffering", F::Prebuffering, {{0, 1000, 1000, ""}}, "Prebuffering"},
                      FileCase{"OneStepPerUpdate",
                               F::Prebuffering,
                               {{352, 1000, 1000, "QueueReady"}, {352, 1000, 1000, "MediaPacedFeeding"}},
                               "MediaPacedFeeding"},
                      FileCase{"EofDrains", F::EofReached, {{5, 9, 9, ""}, {0, 9, 9, "QueueDrained"}}, "QueueDrained"},
                      FileCase{"DoneOnlyStores", F::Done, {{1, 2, 3, ""}}, "Done"}),
    [](const auto& info) { return info.param.label; });

TEST(FileSource, OpeningLinesAndRefusedEndOfFile) {
  FileSourceMachine m;
  reset_file_source(m, "playback_worker_start");
  std::string log;
  transition_file_source(m, F::FileIdle, F::DecoderOpening, "file_decoder_opening", log);
  transition_file_source(m, F::DecoderOpening, F::Prebuffering, "file_prebuffering", log);
  for (const auto& line : parse_all(log)) {
    // The values are strings, so + joins them; "000" means that each of the three is "0".
    EXPECT_EQ(line.at("queue_frames") + line.at("decoded_frames") + line.at("consumed_frames"), "000");
  }
  EXPECT_EQ(format_file_source_snapshot(m, "duVUrav WIP016H7_FILE_SOURCE_FSM_BEGIN"),
            "duVUrav WIP016H7_FILE_SOURCE_FSM_BEGIN: state=Prebuffering queue_frames=0 decoded_frames=0 "
            "consumed_frames=0 last_transition=DecoderOpening->Prebuffering:file_prebuffering");
  // A filled queue takes the machine from Prebuffering to QueueReady and no further, because one
  // update makes one step.
  auto_update_file_source(m, 352, 700, 0, log);
  std::string end;
  // The end-of-file step expects MediaPacedFeeding, which a second update would have been needed
  // to reach, so it is refused.
  EXPECT_FALSE(transition_file_source(m, F::MediaPacedFeeding, F::EofReached, "natural_eof", end));
  EXPECT_EQ(m.last_error, "invalid_transition op=natural_eof expected=MediaPacedFeeding actual=QueueReady");
}

// The source policy decision table.
struct PolicyCase {
  const char* label;
  SourceKind source;
  LatencyProfileId requested;
  // The lab flag passed in, which the decision must echo even when it has no influence on the
  // outcome.
  bool lab;
  std::string state, reason;
  // Differs from the requested profile only in the promotion case; a rejected request keeps its
  // own value here.
  LatencyProfileId effective;
  bool allow, promoted;
};

using K = SourceKind;
using P = LatencyProfileId;

class SourcePolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(SourcePolicy, DecisionLineAndCommit) {
  const PolicyCase& c = GetParam();
  SourcePolicyMachine m;
  reset_source_policy(m, 7, "playback_worker_start");
  std::string log;
  // The returned decision is a snapshot taken before the commit. The later check on the machine's
  // own copy sees the committed state instead.
  const SourcePolicyDecision d = decide_source_policy(m, c.source, c.requested, 12345, c.lab, log);
  EXPECT_EQ(source_policy_state_name(d.state), c.state);
  EXPECT_EQ(source_policy_reason_name(d.reason), c.reason);
  EXPECT_EQ(d.effective, c.effective);
  EXPECT_EQ(d.allow_graph_prime, c.allow);
  EXPECT_EQ(d.auto_promoted, c.promoted);
  EXPECT_EQ(d.lab_override, c.lab);
  commit_source_policy(m, log);
  const auto lines = parse_all(log);
  ASSERT_EQ(lines.size(), 2u);
  const auto& decide = lines[0];
  EXPECT_EQ(decide.head, "duVUrav WIP016H10_SOURCE_POLICY_FSM");
  EXPECT_EQ(decide.at("session_id"), "7");
  EXPECT_EQ(decide.at("source"), source_kind_enum_name(c.source));
  // Profile names are expected in quotes because they can contain spaces, as in "Experiment_30ms
  // (lab-only)".
  EXPECT_EQ(decide.at("requested_profile"), q(latency_profile_name(c.requested)));
  EXPECT_EQ(decide.at("effective_profile"), q(latency_profile_name(c.effective)));
  EXPECT_EQ(decide.at("file_size_bytes"), "12345");
  EXPECT_EQ(decide.at("lab_override"), c.lab ? "true" : "false");
  // The commit has no verdict of its own: it follows the permission to prime the graph that the
  // decision gave.
  const std::string committed = c.allow ? "PolicyCommitted" : "PolicyRejected";
  EXPECT_EQ(lines[1].head, "duVUrav WIP016H10_SOURCE_POLICY_COMMIT");
  EXPECT_EQ(lines[1].at("state"), committed);
  EXPECT_EQ(source_policy_state_name(copy_source_policy_decision(m).state), committed);
  // For the promoted file this reads "AutoPromoted->PolicyCommitted:commit". A rejected request
  // reads "PolicyRejected->PolicyRejected:commit_rejected", so the step is recorded even though
  // the state stays the same.
  EXPECT_EQ(m.last_transition, c.state + "->" + committed + (c.allow ? ":commit" : ":commit_rejected"));
  EXPECT_EQ(m.last_error, c.allow ? "" : "unknown requested profile");
}

// A file asking for 60 ms without the lab flag is promoted to 2000 ms, while the lab flag lets the
// 30 ms request stand. With a capture or test tone source the requested profile is kept. An
// unlisted source such as 9 is still allowed, but an unlisted profile such as 7 is rejected just
// like Unknown. The profile thus decides rejection, not the source.
INSTANTIATE_TEST_SUITE_P(
    Table, SourcePolicy,
    ::testing::Values(PolicyCase{"FileMonitoringPromoted", K::AudioFile, P::Monitoring60ms, false, "AutoPromoted",
                                 "MusicStreamingRequired", P::MusicStreaming2000ms, true, true},
                      PolicyCase{"FileLabOverride", K::AudioFile, P::Experiment30ms, true, "LabOverrideAccepted",
                                 "LabOverride", P::Experiment30ms, true, false},
                      PolicyCase{"FileMusic", K::AudioFile, P::MusicStreaming2000ms, true, "EffectivePolicySelected",
                                 "None", P::MusicStreaming2000ms, true, false},
                      PolicyCase{"WasapiLab", K::WasapiLoopback, P::Experiment30ms, true, "EffectivePolicySelected",
                                 "WasapiMonitoringAllowed", P::Experiment30ms, true, false},
                      PolicyCase{"WasapiMusic", K::WasapiLoopback, P::MusicStreaming2000ms, false,
                                 "EffectivePolicySelected", "None", P::MusicStreaming2000ms, true, false},
                      PolicyCase{"ToneLab", K::TestTone, P::Experiment30ms, false, "EffectivePolicySelected",
                                 "TestToneLabAllowed", P::Experiment30ms, true, false},
                      PolicyCase{"ToneMonitoring", K::TestTone, P::Monitoring60ms, false, "EffectivePolicySelected",
                                 "None", P::Monitoring60ms, true, false},
                      PolicyCase{"UnknownSource", static_cast<K>(9), P::Monitoring60ms, false,
                                 "EffectivePolicySelected", "None", P::Monitoring60ms, true, false},
                      PolicyCase{"UnknownProfile", K::WasapiLoopback, P::Unknown, false, "PolicyRejected",
                                 "UnknownProfile", P::Unknown, false, false},
                      PolicyCase{"OutOfRangeProfile", K::AudioFile, static_cast<P>(7), false, "PolicyRejected",
                                 "UnknownProfile", static_cast<P>(7), false, false}),
    [](const auto& info) { return info.param.label; });

TEST(SourcePolicySnapshot, ResetDecisionTextAndCommitStraightAfterReset) {
  SourcePolicyMachine m;
  reset_source_policy(m, 7, "playback_worker_start");
  EXPECT_EQ(format_source_policy_snapshot(m, "duVUrav WIP016H10_SOURCE_POLICY_FSM_INIT"),
            "duVUrav WIP016H10_SOURCE_POLICY_FSM_INIT: session_id=7 state=Idle source=Unknown requested=\"Unknown\" "
            "effective=\"Unknown\" reason=None allow_graph_prime=false auto_promoted=false lab_override=false "
            "last_transition=reset:playback_worker_start");
  std::string log;
  // With no decision made since the reset, permission is still false and the commit must be
  // refused.
  commit_source_policy(m, log);
  EXPECT_EQ(m.last_transition, "Idle->PolicyRejected:commit_rejected");
  decide_source_policy(m, K::AudioFile, P::Monitoring60ms, 0, false, log);
  // The text names the source, then the requested and the effective profile, so a promotion can be
  // read from it directly.
  EXPECT_EQ(m.last_transition, "decide:AudioFile:Monitoring_60ms->MusicStreaming_2000ms");
  EXPECT_TRUE(fsm_test::parse_kv_line(format_source_policy_snapshot(m, "x")).has_value());
}

TEST(PolicyLifecycle, CaptureCommitLockLinesAndSnapshot) {
  PolicyLifecycleMachine m;
  reset_policy_lifecycle(m, 3, "playback_worker_start");
  EXPECT_EQ(format_policy_lifecycle_snapshot(m, "duVUrav WIP016H10_POLICY_LIFECYCLE_INIT"),
            "duVUrav WIP016H10_POLICY_LIFECYCLE_INIT: session_id=3 state=EditableInUI requested=\"Unknown\" "
            "effective=\"Unknown\" pending_next=\"Unknown\" last_transition=reset:playback_worker_start");
  std::string log;
  capture_policy_lifecycle(m, P::Experiment30ms, P::MusicStreaming2000ms, log);
  commit_policy_lifecycle(m, log);
  lock_policy_lifecycle_running(m, log);
  // Locking again is accepted and writes another line with equal ends, so the log expected below
  // has four lines for four calls.
  lock_policy_lifecycle_running(m, log);
  // The whole text is compared, which fixes the order of the calls and of the fields. The
  // requested profile appears only in the capture line; from the commit onwards only the effective
  // one is reported, as the active session policy.
  EXPECT_EQ(fsm_test::split_lines(log),
            (std::vector<std::string>{
                "duVUrav WIP016H10_POLICY_LIFECYCLE: session_id=3 from=EditableInUI to=CapturedAtPlayPressed "
                "requested_profile=\"Experiment_30ms (lab-only)\" effective_profile=\"MusicStreaming_2000ms\" "
                "applies_to_current_session=true",
                "duVUrav WIP016H10_POLICY_LIFECYCLE: session_id=3 from=CapturedAtPlayPressed to=CommittedForSession "
                "active_session_policy=\"MusicStreaming_2000ms\"",
                "duVUrav WIP016H10_POLICY_LIFECYCLE: session_id=3 from=CommittedForSession to=LockedDuringRunning "
                "active_session_policy=\"MusicStreaming_2000ms\" mutable_mid_session=false",
                "duVUrav WIP016H10_POLICY_LIFECYCLE: session_id=3 from=LockedDuringRunning to=LockedDuringRunning "
                "active_session_policy=\"MusicStreaming_2000ms\" mutable_mid_session=false"}));
  EXPECT_EQ(parse_all(log).size(), 4u);
  EXPECT_EQ(m.last_transition, "LockedDuringRunning->LockedDuringRunning:running");
  EXPECT_EQ(get_session_machine_state(m), PolicyLifecycleState::LockedDuringRunning);
}

TEST(PolicyLifecycle, HardeningBannerIsConstantAnd538Long) {
  const std::string banner = format_state_machine_hardening_banner();
  // The exact length catches any edit that adds or drops characters, even in fields that the
  // checks below do not look at.
  EXPECT_EQ(banner.size(), 538u);
  EXPECT_EQ(banner, format_state_machine_hardening_banner());
  const auto parsed = fsm_test::parse_kv_line(banner);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->head, "duVUrav_RC1_STATE_MACHINE_HARDENING");
  // The pair count guards against a field being lost or split in two when the banner is parsed.
  EXPECT_EQ(parsed->pairs.size(), 16u);
  EXPECT_EQ(parsed->at("rtp_packet_frames"), "352");
}

}  // namespace
