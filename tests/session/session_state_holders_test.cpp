// The session's state holders from tables: the RTSP session machine's legal
// road and refusals, the graph authority's phases and anchor, the serializer's
// phases and flags, and the stop-source record.
#include <gtest/gtest.h>

#include <functional>

#include "core/log.h"
#include "playback/stop_request.h"
#include "session/graph_authority.h"
#include "session/rtsp_session_machine.h"
#include "session/session_serializer.h"
#include "session/teardown.h"

namespace {

using Machine = TarnMirrorRtspSessionMachine;

// One row of the machine's walk. The rows share one machine, so each starts in the state the row
// before left, and moving a row changes what later ones test. The field after is compared on
// refusals too, which must leave the state where it was.
struct RtspStep {
  const char* name;
  std::function<bool(Machine&, std::string&)> op;
  bool expected;
  RtspSessionState after;
};

TEST(RtspSessionMachine, LegalRoadAndHardGatesFromATable) {
  Machine m;
  std::string lines;
  // Read before any reset, so these are the values of a default-built machine.
  EXPECT_NE(format_rtsp_session_summary(m, "t").find(
                "state=Disconnected setup1_ok=false setup2_ok=false record_ok=false feedback_ok=false flush_ok=false "
                "illegal_transition_count=0 stale_event_count=0 record_before_play_hard_gate=true "
                "last_transition=initial"),
            std::string::npos);
  // The summary leaves the field out altogether while no error is held.
  EXPECT_EQ(format_rtsp_session_summary(m, "t").find("last_error"), std::string::npos);
  // Session 7 and generation 1, which the expected log lines below quote, come from this reset;
  // the second reset near the end gives generation 2.
  reset_rtsp_session_state(m, 7, "playback_worker_start");
  // Most refusals stand just before the step that lifts them. RECORD succeeds yet leaves the state
  // at Ready: it adds only the proof, and that proof is what turns the refused play into an
  // accepted one.
  const RtspStep steps[] = {
      {"pair before connect", set_paired, false, RtspSessionState::Disconnected},
      {"connect", set_connected, true, RtspSessionState::Connected},
      {"pair", set_paired, true, RtspSessionState::Paired},
      {"feedback gate before play", feedback, false, RtspSessionState::Paired},
      {"setup1", process_setup_phase1, true, RtspSessionState::SetupPhase1},
      {"play without setup2", start_playing, false, RtspSessionState::SetupPhase1},
      {"setup2", process_setup_phase2, true, RtspSessionState::Ready},
      {"play without record", start_playing, false, RtspSessionState::Ready},
      {"flush gate in Ready", flush_with_info, false, RtspSessionState::Ready},
      {"record", record_with_info, true, RtspSessionState::Ready},
      {"play", start_playing, true, RtspSessionState::Playing},
      {"feedback gate", feedback, true, RtspSessionState::Playing},
      {"flush gate", flush_with_info, true, RtspSessionState::Playing},
  };
  for (const RtspStep& step : steps) {
    EXPECT_EQ(step.op(m, lines), step.expected) << step.name;
    EXPECT_EQ(m.state, step.after) << step.name;
  }
  // Three counted refusals (pair, two plays); the gate refusals count nothing.
  EXPECT_EQ(m.illegal_transition_count, 3u);
  EXPECT_NE(lines.find("zeVAdez BETA1_TARN_RTSP_STATE_REJECT: session_id=7 generation=1 op=set_paired "
                       "expected=Connected actual=Disconnected policy=strict_session_tn_mirror_beta1\n"),
            std::string::npos);
  // Two plays were refused. The first stood in SetupPhase1, so actual=Ready with both setups true
  // picks out the second, where only RECORD was lacking.
  EXPECT_NE(lines.find("op=start_playing expected=Ready_with_record_proof actual=Ready setup1_ok=true setup2_ok=true "
                       "record_ok=false policy=beta1_no_playing_without_RECORD\n"),
            std::string::npos);
  // A gate refusal is still logged, though it is not counted.
  EXPECT_NE(lines.find("op=feedback expected=Playing_or_Paused_with_RECORD actual=Paired record_ok=false"),
            std::string::npos);
  // The flush gate was refused after this play and several steps succeeded since, yet the text
  // stands: gate refusals do not overwrite last_error and successes do not clear it.
  EXPECT_EQ(m.last_error, "start_playing requires Ready+SETUP1+SETUP2+RECORD actual=Ready");

  // Success first, then failure, while Playing: a later failed flush does not take back the proof
  // already earned.
  note_flush_result(m, true);
  note_flush_result(m, false);
  EXPECT_TRUE(m.flush_ok);
  std::string down;
  // Teardown may be asked for twice. The second call also returns true but makes no transition, it
  // only logs a no-op with its own reason.
  EXPECT_TRUE(set_tearing_down(m, down, "stop"));
  EXPECT_TRUE(set_tearing_down(m, down, "again"));
  // Compared whole, not searched, which is why these two calls write to a string of their own: a
  // third line would fail here.
  EXPECT_EQ(down,
            "zeVAdez BETA1_TARN_RTSP_STATE_TRANSITION: session_id=7 generation=1 op=set_tearing_down from=Playing "
            "to=TearingDown why=stop mirror=session beta1_idempotent_stop=true\n"
            "zeVAdez BETA1_TARN_RTSP_STATE_TEARDOWN_NOOP: session_id=7 generation=1 state=TearingDown why=again\n");
  // Both results arrive once the machine is TearingDown. The stale count is read only at this
  // point, so the 1 covers everything since the reset.
  note_feedback_ok(m);
  note_flush_result(m, false);
  EXPECT_EQ(m.stale_event_count, 1u);
  // A reset clears the error and the refusal count but raises the generation from 1 to 2 instead
  // of starting it over.
  reset_rtsp_session_state(m, 8, "again");
  EXPECT_EQ(m.generation, 2u);
  EXPECT_TRUE(m.last_error.empty());
  EXPECT_EQ(m.illegal_transition_count, 0u);
}

// The fields are set by hand because the normal road reaches Ready only through SETUP2. With the
// state already right, the missing setup2_ok alone has to cause the refusal.
TEST(RtspSessionMachine, RecordRefusalNamesMissingProofs) {
  Machine m;
  std::string lines;
  m.state = RtspSessionState::Ready;
  m.setup1_ok = true;
  EXPECT_FALSE(record_with_info(m, lines));
  EXPECT_EQ(m.last_error, "RECORD requires Ready+setup proofs actual=Ready setup1_ok=true setup2_ok=false");
  EXPECT_EQ(rtsp_session_state_name(8), std::string("Unknown"));
}

// One row for the graph authority. A refusal also rewrites last_transition, as reject, operation
// and reason, so the text is compared after each step while the phase must stay put.
struct GraphStep {
  const char* name;
  std::function<bool(WIP016GraphAuthority&)> op;
  bool expected;
  GraphPhase after;
  const char* last_transition;
};

TEST(GraphAuthority, PhasesAnchorsAndRefusalsFromATable) {
  WIP016GraphAuthority a;
  // The bool given to finish_soft_reanchor is the outcome of the flush, while the return value
  // says whether the call was legal. The failed flush therefore returns true and moves to Priming.
  // A second begin during SoftReanchor is legal and takes a newer anchor.
  const GraphStep steps[] = {
      {"run from Parked", [](auto& g) { return start_running(g, 1, 2, "r"); }, false, GraphPhase::Parked,
       "reject:start_running:invalid_pre_running_phase"},
      {"arm", [](auto& g) { return arm(g, "x"); }, true, GraphPhase::Arming, "Parked->Arming:arm:x"},
      {"reanchor before running", [](auto& g) { return begin_soft_reanchor(g, 1, 1, "s"); }, false,
       GraphPhase::Arming, "reject:begin_soft_reanchor:requires_running_like"},
      {"run", [](auto& g) { return start_running(g, 7, 704, "record"); }, true, GraphPhase::Running,
       "Arming->Running:record"},
      {"finish without begin", [](auto& g) { return finish_soft_reanchor(g, true, "f"); }, false,
       GraphPhase::Running, "reject:finish_soft_reanchor:requires_soft_reanchor"},
      {"reanchor", [](auto& g) { return begin_soft_reanchor(g, 9, 1056, "flush"); }, true,
       GraphPhase::SoftReanchor, "Running->SoftReanchor:flush"},
      {"reanchor again", [](auto& g) { return begin_soft_reanchor(g, 10, 1408, "flush2"); }, true,
       GraphPhase::SoftReanchor, "SoftReanchor->SoftReanchor:flush2"},
      {"failed flush", [](auto& g) { return finish_soft_reanchor(g, false, "fail"); }, true, GraphPhase::Priming,
       "SoftReanchor->Priming:fail"},
      {"rebuild", [](auto& g) { return request_rebuild(g, "streak"); }, true, GraphPhase::Rebuilding,
       "Priming->Rebuilding:rebuild:streak"},
  };
  for (const GraphStep& step : steps) {
    EXPECT_EQ(step.op(a), step.expected) << step.name;
    EXPECT_EQ(a.phase, step.after) << step.name;
    EXPECT_EQ(a.last_transition, step.last_transition) << step.name;
  }
  // The three are the run from Parked, the reanchor while Arming and the finish without a begin.
  EXPECT_EQ(a.illegal_transition_count, 3u);
  // The accepted calls gave 7/704, 9/1056 and then 10/1408. The last one stays through the failed
  // flush and the rebuild.
  EXPECT_EQ(a.anchor_seq, 10);
  EXPECT_EQ(a.anchor_rtptime, 1408u);
  EXPECT_FALSE(is_running_like(a));
  // Unlike the RTSP machine, refusals here leave last_error empty and show only in the count and
  // in last_transition.
  EXPECT_TRUE(a.last_error.empty());
  reset_graph_authority(a, 3, "cycle");
  const std::string summary = format_graph_authority_summary(a, "duVUrav WIP016_GRAPH_AUTHORITY_RECOVERY_RESET");
  EXPECT_NE(summary.find(": session_id=3 generation=1 phase=Parked beta1_phase_guard=true stop_requested=false"),
            std::string::npos);
  // The reset drops the anchor as well: the 10/1408 held above reads as zeros and is marked not
  // valid.
  EXPECT_NE(summary.find("record_anchor_valid=false anchor_seq=0 anchor_rtptime=0 running_epoch_ms=0 slaves="),
            std::string::npos);
}

TEST(SessionSerializer, PhasesAndFlagsOverOneGeneration) {
  ControlSession s;
  std::string lines;
  EXPECT_EQ(s.phase, SerializerPhase::Idle);
  arm_session_serializer(s, lines);
  EXPECT_EQ(s.generation.load(), 1u);
  EXPECT_EQ(s.phase, SerializerPhase::Pairing);
  EXPECT_EQ(s.proof.m6_text, "zeVAdez session serializer armed; initial encrypted /feedback not yet sent");
  EXPECT_NE(lines.find("zeVAdez SESSION_SERIALIZER_BEGIN: generation=1 phase=Pairing shutdown_in_progress=false"),
            std::string::npos);
  // The second call finds the shutdown in progress: it logs that and leaves the phase at Stopping.
  shutdown_session_serializer(s, lines);
  shutdown_session_serializer(s, lines);
  EXPECT_EQ(s.phase, SerializerPhase::Stopping);
  EXPECT_NE(lines.find("zeVAdez SESSION_SERIALIZER_SHUTDOWN_ALREADY_ACTIVE: generation=1 phase=Stopping\n"),
            std::string::npos);
  mark_serializer_streaming(s, lines);
  EXPECT_EQ(s.phase, SerializerPhase::Streaming);
  mark_serializer_recovering(s, lines);
  EXPECT_EQ(s.phase, SerializerPhase::Recovering);
  // Code 11 is one past Parked and -1 lies below Idle; both must give a name and not fail.
  const std::pair<int32_t, const char*> names[] = {{0, "Idle"},       {6, "Faulted"}, {8, "TeardownSent"},
                                                   {10, "Parked"},    {11, "Unknown"}, {-1, "Unknown"}};
  for (const auto& [code, name] : names) EXPECT_STREQ(serializer_phase_name(code), name);
}

// A park clears the shutdown flag, so a later shutdown in the same generation
// begins again; only arm opens the next generation, with both flags cleared.
TEST(SessionSerializer, AShutdownAfterTheParkBeginsAgainAndArmOpensTheNextGeneration) {
  ControlSession s;
  std::string lines;
  arm_session_serializer(s, lines);
  shutdown_session_serializer(s, lines);
  // The session was armed but never connected, and teardown still returns true and parks it.
  EXPECT_TRUE(teardown_and_disconnect(s, lines));
  EXPECT_EQ(s.phase, SerializerPhase::Parked);
  EXPECT_FALSE(s.shutdown_in_progress.load());
  // A fresh string, so the search below sees only what the second shutdown wrote.
  std::string again;
  shutdown_session_serializer(s, again);
  EXPECT_EQ(s.phase, SerializerPhase::Stopping);
  EXPECT_EQ(again.find("ALREADY_ACTIVE"), std::string::npos) << again;
  EXPECT_EQ(s.generation.load(), 1u);
  // Set by hand so that the false read after arming shows that arm cleared it.
  s.teardown_sent.store(true);
  arm_session_serializer(s, again);
  EXPECT_EQ(s.generation.load(), 2u);
  EXPECT_EQ(s.phase, SerializerPhase::Pairing);
  EXPECT_FALSE(s.shutdown_in_progress.load());
  EXPECT_FALSE(s.teardown_sent.load());
  EXPECT_FALSE(s.proof.m6);
}

// The stop record is global, so the sequence is compared with its value before the requests and
// not with a fixed number.
TEST(StopSources, FirstRequestOfASessionIsKept) {
  reset_stop_source(41);
  EXPECT_EQ(stop_source_text(), "None");
  EXPECT_EQ(stop_detail_text(), "none");
  const uint64_t before = g_stop_source_record.stop_sequence;
  request_stop(StopSource::UserButton, "gtk_stop_release_button");
  // The later request loses: neither source nor sequence changes, so the record keeps naming what
  // first stopped the session.
  request_stop(StopSource::PlaybackWorkerFault, nullptr);
  EXPECT_EQ(stop_source_text(), "UserButton");
  EXPECT_EQ(g_stop_source_record.stop_sequence, before + 1);
  // A result of 0 from rfind at position 0 means the text starts with this prefix. It ends at pid=
  // because what follows differs from run to run.
  EXPECT_EQ(format_stop_snapshot().rfind("stop_requested=true stop_sequence=" + std::to_string(before + 1) +
                                             " stop_session_id=41 stop_source=UserButton "
                                             "stop_detail=gtk_stop_release_button stop_thread=pid=",
                                         0),
            0u);
  // The reset clears the source and detail for session 42, but the sequence keeps its before + 1.
  reset_stop_source(42);
  EXPECT_EQ(format_stop_snapshot().rfind("stop_requested=false stop_sequence=" + std::to_string(before + 1) +
                                             " stop_session_id=42 stop_source=None stop_detail=none",
                                         0),
            0u);
  EXPECT_STREQ(stop_source_name(static_cast<StopSource>(9)), "Unknown");
}

}  // namespace
