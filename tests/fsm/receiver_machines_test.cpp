// Cold start, receiver selection and network, and control-channel health, as
// the playback worker drives them.
#include <gtest/gtest.h>

#include "fsm/cold_start.h"
#include "fsm/control_health.h"
#include "fsm/receiver_machines.h"
#include "support/line_check.h"
#include "support/test_support.h"

namespace {
using fsm_test::parse_all;
using fsm_test::q;

// Every state from the first after the connect to StreamReady, in the order
// of the machine's own numbering, each forced with an op text of the test's.
std::vector<std::pair<ColdStartState, std::string>> walk_after_connect() {
  std::vector<std::pair<ColdStartState, std::string>> steps;
  // Relies on consecutive enum values: a state inserted in this range joins the walk by itself,
  // but shifts the "walk_step_14" expected for StreamReady.
  for (int32_t s = static_cast<int32_t>(ColdStartState::TcpConnected);
       s <= static_cast<int32_t>(ColdStartState::StreamReady); ++s) {
    steps.emplace_back(static_cast<ColdStartState>(s), "walk_step_" + std::to_string(s));
  }
  return steps;
}

TEST(ColdStart, FreshResetSnapshotAndForcedWalkToStreamReady) {
  ColdStartMachine m;
  // Resetting takes no log, so the line count below covers forced moves only. The reset still
  // shows in the snapshot as "reset:" plus its reason.
  reset_cold_start(m, 9, "playback_worker_start");
  EXPECT_EQ(format_cold_start_snapshot(m, "duVUrav WIP016H10_COLD_START_FSM_INIT"),
            "duVUrav WIP016H10_COLD_START_FSM_INIT: session_id=9 state=Idle failure=None attempt=0/0 "
            "destroy_control_session=false last_transition=reset:playback_worker_start");
  std::string log;
  force_cold_start(m, ColdStartState::EndpointSelected, "receiver_endpoint_selected", log);
  // Sets the pair printed as attempt=1/3. It is no state change and adds no line to the log.
  set_cold_start_attempt(m, 1, 3);
  force_cold_start(m, ColdStartState::TcpConnecting, "fresh_tcp_hkp_connect_attempt_1", log);
  const auto steps = walk_after_connect();
  ColdStartState previous = ColdStartState::TcpConnecting;
  for (const auto& [state, op] : steps) {
    // Checked before each move, so readiness reported by any state short of StreamReady fails and
    // names that state.
    EXPECT_FALSE(is_cold_start_stream_ready(m)) << cold_start_state_name(previous);
    EXPECT_TRUE(force_cold_start(m, state, op, log));
    previous = state;
  }
  EXPECT_TRUE(is_cold_start_stream_ready(m));
  const auto lines = parse_all(log);
  // One line for each walked state plus the two forced before the walk, EndpointSelected and
  // TcpConnecting.
  ASSERT_EQ(lines.size(), steps.size() + 2);
  const std::string from_states[] = {"Idle", "EndpointSelected"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].head, "duVUrav WIP016H4_COLD_BOOTSTRAP_FORCE");
    EXPECT_EQ(lines[i].at("session_id"), "9");
    if (i >= 2) {
      EXPECT_EQ(lines[i].at("op"), steps[i - 2].second);
      EXPECT_EQ(lines[i].at("to"), cold_start_state_name(steps[i - 2].first));
    } else {
      EXPECT_EQ(lines[i].at("from"), from_states[i]);
    }
  }
  // The forced walk must leave failure at None and the destroy flag off, and last_transition keeps
  // just the final move.
  EXPECT_EQ(format_cold_start_snapshot(m, "p"),
            "p: session_id=9 state=StreamReady failure=None attempt=1/3 destroy_control_session=false "
            "last_transition=Setup2RecordFlow->StreamReady:force:walk_step_14");
}

// Pairs a failure code with the state it must end in. RetryExhausted leads to Exhausted, while the
// other codes tried here lead to Failed.
struct FailCase {
  ColdStartFailure failure;
  ColdStartState end_state;
};

class ColdStartFail : public ::testing::TestWithParam<FailCase> {};

TEST_P(ColdStartFail, FailRecordsCodeDetailAndDestroyFlagThenForceKeepsThem) {
  ColdStartMachine m;
  reset_cold_start(m, 2, "playback_worker_start");
  std::string log;
  // Reports false after recording the failure, so its result can stand for the failed step itself.
  EXPECT_FALSE(fail_cold_start(m, GetParam().failure, "connect_with_pin_failed attempt=1", log));
  EXPECT_EQ(get_machine_state(m), GetParam().end_state);
  EXPECT_EQ(get_machine_failure(m), GetParam().failure);
  const auto lines = parse_all(log);
  ASSERT_EQ(lines.size(), 1u);
  // Compared as raw text, newline included, because parsing would not show the order of the fields
  // or the quotes around a detail that contains spaces.
  EXPECT_EQ(log, std::string("duVUrav WIP016H4_COLD_BOOTSTRAP_FAIL: session_id=2 failure=") +
                     cold_start_failure_name(GetParam().failure) +
                     " detail=\"connect_with_pin_failed attempt=1\" destroy_control_session=true "
                     "next=fresh_session_retry\n");
  // A failure no retry follows says so.
  std::string last;
  // The last argument says whether a retry follows. It changes only the "next" field; the destroy
  // flag is true either way.
  fail_cold_start(m, GetParam().failure, "connect_with_pin_failed attempt=1", last, false);
  EXPECT_TRUE(last.ends_with(" destroy_control_session=true next=none\n")) << last;
  // Forcing a new state must not wipe the failure: code, destroy flag and error text are still
  // needed while the retry is under way.
  force_cold_start(m, ColdStartState::Retrying, "disconnect_backoff_retry_after_connect_fail", log);
  // A last_error field ends the snapshot once a failure is recorded; the snapshots of machines
  // that never failed have none. Unlike the detail in the log line, its text is not quoted.
  EXPECT_EQ(
      format_cold_start_snapshot(m, "s"),
      std::string("s: session_id=2 state=Retrying failure=") + cold_start_failure_name(GetParam().failure) +
          " attempt=0/0 destroy_control_session=true last_transition=" + cold_start_state_name(GetParam().end_state) +
          "->Retrying:force:disconnect_backoff_retry_after_connect_fail last_error=connect_with_pin_failed attempt=1");
}

INSTANTIATE_TEST_SUITE_P(Codes, ColdStartFail,
                         ::testing::Values(FailCase{ColdStartFailure::PairSetupFail, ColdStartState::Failed},
                                           FailCase{ColdStartFailure::EndpointMissing, ColdStartState::Failed},
                                           FailCase{ColdStartFailure::Setup2BadPorts, ColdStartState::Failed},
                                           FailCase{ColdStartFailure::RetryExhausted, ColdStartState::Exhausted}));

TEST(ColdStart, ForcingTheCurrentStateNamesItTwice) {
  // Used without a reset, so this also pins the values of a new machine: session 0, Idle, no
  // failure, attempt 0/0.
  ColdStartMachine m;
  std::string log;
  force_cold_start(m, ColdStartState::Idle, "again", log);
  EXPECT_EQ(format_cold_start_snapshot(m, "p").substr(0),
            "p: session_id=0 state=Idle failure=None attempt=0/0 "
            "destroy_control_session=false last_transition=Idle->Idle:force:again");
}

// The three texts go into the environment in the order connect attempts, delay, record attempts.
// The expected settings list the same order.
struct MachineSettingCase {
  const char* connect;
  const char* delay;
  const char* setup_record;
  ColdStartSettings expected;
};

class ColdStartSettingsEnv : public ::testing::TestWithParam<MachineSettingCase> {};

TEST_P(ColdStartSettingsEnv, AttemptsAndDelayAreClamped) {
  // The guards must stay alive until the settings have been read, so they are named locals rather
  // than temporaries.
  duv_test::ScopedEnv a("DUVURAV_WIP016H3_COLD_START_CONNECT_ATTEMPTS", GetParam().connect);
  duv_test::ScopedEnv b("DUVURAV_WIP016H3_COLD_START_RETRY_DELAY_MS", GetParam().delay);
  duv_test::ScopedEnv c("DUVURAV_WIP016H3_COLD_START_SETUP_RECORD_ATTEMPTS", GetParam().setup_record);
  const ColdStartSettings s = read_cold_start_settings();
  EXPECT_EQ(s.connect_attempts, GetParam().expected.connect_attempts);
  EXPECT_EQ(s.retry_delay_ms, GetParam().expected.retry_delay_ms);
  EXPECT_EQ(s.setup_record_attempts, GetParam().expected.setup_record_attempts);
}

// Numbers out of range move to the nearest limit: 0 connect attempts become 1, a delay of 9999
// becomes 5000 and 99 record attempts become 8. A delay of 0 is valid and stays 0. Text that is no
// number, such as "abc", gives the default 650 and not 0.
INSTANTIATE_TEST_SUITE_P(Values, ColdStartSettingsEnv,
                         ::testing::Values(MachineSettingCase{nullptr, nullptr, nullptr, {3, 650, 3}},
                                           MachineSettingCase{"5", "0", "8", {5, 0, 8}},
                                           MachineSettingCase{"0", "9999", "99", {1, 5000, 8}},
                                           MachineSettingCase{"", "abc", "2", {3, 650, 2}}));

// Receiver selection as the worker drives it from the chosen record.
struct SelectionCase {
  // The three flags say which services the chosen record carries; they steer drive_selection, and
  // the expected lines follow from them.
  const char* label;
  bool airplay;
  bool raop;
  bool companion;
  std::vector<std::string> to_states;  // of the _TRANSITION lines
  std::string stale_why;               // empty: no stale line
};

class ReceiverSelection : public ::testing::TestWithParam<SelectionCase> {};

// Each call names the state it expects to leave, so the steps only work in this order. The flags
// are tested in the same order, and the first one missing ends the walk.
void drive_selection(BonjourSelectionMachine& m, const SelectionCase& c, std::string& log) {
  using S = BonjourSelectionState;
  transition_bonjour_selection(m, S::DiscoveryIdle, S::Browsing, "receiver_selection_begin", log);
  // Without an AirPlay record the other two flags are not looked at, and the endpoint goes stale
  // straight from Browsing.
  if (!c.airplay) {
    mark_bonjour_endpoint_stale(m, "airplay_record_missing_or_manual", log);
    return;
  }
  transition_bonjour_selection(m, S::Browsing, S::AirPlayFound, "airplay_record_present", log);
  // A missing RAOP record ends the walk without marking the endpoint stale, unlike the other two
  // early exits; the machine rests in AirPlayFound.
  if (!c.raop) return;
  transition_bonjour_selection(m, S::AirPlayFound, S::RaopFound, "raop_record_present", log);
  // RAOP alone is still usable, as the reason says, yet the endpoint is marked stale and the line
  // asks for a refresh.
  if (!c.companion) {
    mark_bonjour_endpoint_stale(m, "companion_record_missing_but_raop_usable", log);
    return;
  }
  transition_bonjour_selection(m, S::RaopFound, S::CompanionFound, "companion_record_present", log);
  transition_bonjour_selection(m, S::CompanionFound, S::MergedPhysicalDevice, "merged_airplay_raop_companion", log);
}

TEST_P(ReceiverSelection, LinesFollowTheServicesTheRecordCarries) {
  const SelectionCase& c = GetParam();
  BonjourSelectionMachine m;
  reset_bonjour_selection(m, "playback_worker_start");
  std::string log;
  drive_selection(m, c, log);
  const auto lines = parse_all(log);
  // The stale mark writes one line beyond the transitions: with no companion record that is 3 + 1
  // = 4, with all three services 5 + 0 = 5.
  ASSERT_EQ(lines.size(), c.to_states.size() + (c.stale_why.empty() ? 0 : 1));
  for (size_t i = 0; i < c.to_states.size(); ++i) {
    EXPECT_EQ(lines[i].head, "duVUrav WIP016H4_BONJOUR_SELECTION_TRANSITION");
    EXPECT_EQ(lines[i].at("to"), c.to_states[i]);
    // Finding services never makes the endpoint fresh in this walk, not even on reaching
    // MergedPhysicalDevice.
    EXPECT_EQ(lines[i].at("endpoint_fresh"), "false");
  }
  if (!c.stale_why.empty()) {
    const auto& stale = lines.back();
    EXPECT_EQ(stale.head, "duVUrav WIP016H4_BONJOUR_ENDPOINT_STALE");
    // The stale line comes last and starts from wherever the walk had stopped, so its "from" is
    // the last "to".
    EXPECT_EQ(stale.at("from"), c.to_states.back());
    // q() adds the quotes that the parser leaves on the value.
    EXPECT_EQ(stale.at("why"), q(c.stale_why));
    EXPECT_EQ(stale.at("refresh_required"), "true");
    // The fields are read directly here and not through a function of the machine, so the test
    // takes the machine's mutex itself.
    std::lock_guard<std::mutex> lock(m.mutex);
    EXPECT_EQ(m.last_error, c.stale_why);
    EXPECT_EQ(m.last_transition, c.to_states.back() + "->EndpointStale:" + c.stale_why);
  }
}

// The columns are airplay, raop and companion. Four of the combinations are listed, one for each
// way through drive_selection.
INSTANTIATE_TEST_SUITE_P(
    Records, ReceiverSelection,
    ::testing::Values(SelectionCase{"AllThreeServices",
                                    true,
                                    true,
                                    true,
                                    {"Browsing", "AirPlayFound", "RaopFound", "CompanionFound", "MergedPhysicalDevice"},
                                    ""},
                      SelectionCase{"NoCompanion",
                                    true,
                                    true,
                                    false,
                                    {"Browsing", "AirPlayFound", "RaopFound"},
                                    "companion_record_missing_but_raop_usable"},
                      SelectionCase{"AirPlayWithoutRaop", true, false, false, {"Browsing", "AirPlayFound"}, ""},
                      SelectionCase{
                          "ManualTypedAddress", false, false, false, {"Browsing"}, "airplay_record_missing_or_manual"}),
    [](const auto& info) { return info.param.label; });

TEST(ReceiverSelection, StaleFromStaleIsAccepted) {
  BonjourSelectionMachine m;
  std::string log;
  // Starts from a machine that was never reset. The first mark brings it to EndpointStale; the
  // second must be accepted from there, and its reason replaces the first.
  mark_bonjour_endpoint_stale(m, "r1", log);
  mark_bonjour_endpoint_stale(m, "r2", log);
  std::lock_guard<std::mutex> lock(m.mutex);
  EXPECT_EQ(m.last_transition, "EndpointStale->EndpointStale:r2");
}

TEST(ReceiverNetwork, FreshLookupBindingAndFailure) {
  using S = ReceiverNetworkState;
  ReceiverNetworkMachine m;
  reset_receiver_network(m, 6, "playback_worker_start");
  std::string log;
  EXPECT_TRUE(transition_receiver_network(m, S::Idle, S::Refreshing, "fresh_bonjour_before_play", log));
  fail_receiver_network(m, "fresh_bonjour_did_not_resolve_receiver", log);
  // The machine is in Failed by now, so the claim that it is in Refreshing no longer holds. The
  // move is refused with false, which keeps a late success from overwriting a failure.
  EXPECT_FALSE(transition_receiver_network(m, S::Refreshing, S::Fresh, "fresh_receiver_resolved", log));
  const auto lines = parse_all(log);
  // One line for the accepted move, one for the failure and one for the refusal: refused moves are
  // logged too.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].head, "duVUrav RC3A_RECEIVER_NETWORK_FSM_FAILED");
  EXPECT_EQ(lines[1].at("session_id"), "6");
  EXPECT_EQ(lines[1].at("from"), "Refreshing");
  EXPECT_EQ(lines[1].at("why"), q("fresh_bonjour_did_not_resolve_receiver"));
  EXPECT_EQ(lines[2].head, "duVUrav RC3A_RECEIVER_NETWORK_FSM_REJECT");
  std::lock_guard<std::mutex> lock(m.mutex);
  // A refusal overwrites last_error with the expected and actual state, but leaves last_transition
  // at the move that really took place.
  EXPECT_EQ(m.last_error, "invalid_transition op=fresh_receiver_resolved expected=Refreshing actual=Failed");
  EXPECT_EQ(m.last_transition, "Refreshing->Failed:fresh_bonjour_did_not_resolve_receiver");
}

// Control-channel health: sequences of events and the states they lead to.
struct HealthCase {
  const char* label;
  std::vector<ControlHealthEvent> events;
  // Needs one entry for each event, since the test indexes both lists with the same i.
  std::vector<std::string> states;  // after each event
  // Both streaks are the values left after the last event, not the highest ones reached.
  uint32_t miss_streak;
  uint32_t semantic_streak;
};

class ControlHealth : public ::testing::TestWithParam<HealthCase> {};

TEST_P(ControlHealth, EventsMoveByStreaksAndWriteOneLineEach) {
  const HealthCase& c = GetParam();
  ControlHealthMachine m;
  reset_control_health(m, 5, "playback_worker_start");
  std::string log;
  // Events are applied without checks in between; the log then gives the state after each of them.
  for (ControlHealthEvent e : c.events) apply_control_health_event(m, e, log);
  const auto lines = parse_all(log);
  // An event that leaves the state as it was still writes its line, so lines and events match by
  // index.
  ASSERT_EQ(lines.size(), c.events.size());
  // Resetting leaves the machine in Parked. From there on, each line must start in the state where
  // the previous one ended.
  std::string from = "Parked";
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].head, "duVUrav WIP016H4_CONTROL_HEALTH_TRANSITION");
    EXPECT_EQ(lines[i].at("event"), control_health_event_name(c.events[i]));
    EXPECT_EQ(lines[i].at("from"), from) << i;
    EXPECT_EQ(lines[i].at("to"), c.states[i]) << i;
    // The flag follows from the new state alone: ControlDead and RebuildRequired set it, and
    // leaving them clears it again.
    const bool rebuild = c.states[i] == "ControlDead" || c.states[i] == "RebuildRequired";
    EXPECT_EQ(lines[i].at("rebuild_required"), rebuild ? "true" : "false");
    from = c.states[i];
  }
  EXPECT_EQ(m.feedback_miss_streak, c.miss_streak);
  EXPECT_EQ(m.semantic_error_streak, c.semantic_streak);
  // After the loop "from" holds the final state, so the query must agree with the last line.
  EXPECT_EQ(is_control_health_rebuild_required(m), from == "ControlDead" || from == "RebuildRequired");
}

using E = ControlHealthEvent;
// Timeouts climb by streak: 1 is FeedbackMiss1, 2 FeedbackWeak, 3 and 4 ControlDegraded, 5 and 6
// ControlSuspect, 7 and up RebuildRequired. A socket error goes to ControlDead but keeps the
// streak at 1, so the next timeout makes it 2 and the state FeedbackWeak. Semantic errors have
// their own streak, where the second one already asks for a rebuild. Flowing RTP changes
// FeedbackMiss1 to FeedbackWeak without touching the streak and leaves ControlHealthy alone. An
// event value outside the enum keeps both state and streaks.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ControlHealth,
    ::testing::Values(
        HealthCase{"EightTimeouts",
                   {E::FeedbackOk, E::FeedbackTimeout, E::FeedbackTimeout, E::FeedbackTimeout, E::FeedbackTimeout,
                    E::FeedbackTimeout, E::FeedbackTimeout, E::FeedbackTimeout, E::FeedbackTimeout},
                   {"ControlHealthy", "FeedbackMiss1", "FeedbackWeak", "ControlDegraded", "ControlDegraded",
                    "ControlSuspect", "ControlSuspect", "RebuildRequired", "RebuildRequired"},
                   8,
                   0},
        HealthCase{"OkClearsBothStreaks",
                   {E::FeedbackTimeout, E::RtspSemanticError, E::FeedbackOk},
                   {"FeedbackMiss1", "ControlSuspect", "ControlHealthy"},
                   0,
                   0},
        HealthCase{"SocketErrorKeepsMissStreak",
                   {E::FeedbackTimeout, E::TcpSocketError, E::FeedbackTimeout},
                   {"FeedbackMiss1", "ControlDead", "FeedbackWeak"},
                   2,
                   0},
        HealthCase{"TwoSemanticErrors",
                   {E::RtspSemanticError, E::RtspSemanticError},
                   {"ControlSuspect", "RebuildRequired"},
                   0,
                   2},
        HealthCase{"RtpFlowingOnlyLiftsMiss1",
                   {E::FeedbackOk, E::RtpStillFlowing, E::FeedbackTimeout, E::RtpStillFlowing},
                   {"ControlHealthy", "ControlHealthy", "FeedbackMiss1", "FeedbackWeak"},
                   1,
                   0},
        HealthCase{"EventChannelDeadAndStop",
                   {E::EventChannelDead, E::Stop, E::FeedbackTimeout},
                   {"ControlDead", "Parked", "FeedbackMiss1"},
                   1,
                   0},
        HealthCase{"UnknownEventChangesNothing",
                   {E::FeedbackTimeout, static_cast<E>(42)},
                   {"FeedbackMiss1", "FeedbackMiss1"},
                   1,
                   0}),
    [](const auto& info) { return info.param.label; });

TEST(ControlHealthSnapshot, AfterResetAndAfterAnEvent) {
  ControlHealthMachine m;
  reset_control_health(m, 3, "playback_worker_start");
  // The caller's prefix becomes the head of the line, so one formatter serves differently named
  // reports.
  EXPECT_EQ(format_control_health_snapshot(m, "duVUrav WIP016H10_CONTROL_HEALTH_INIT"),
            "duVUrav WIP016H10_CONTROL_HEALTH_INIT: session_id=3 state=Parked feedback_miss_streak=0 "
            "semantic_error_streak=0 rebuild_required=false last_transition=reset:playback_worker_start");
  std::string log;
  // One socket error is enough for ControlDead and a rebuild while both streaks are still 0, so
  // the streaks alone do not tell whether a rebuild is due. The last transition now ends in the
  // event's name instead of a reset reason.
  apply_control_health_event(m, ControlHealthEvent::TcpSocketError, log);
  EXPECT_EQ(format_control_health_snapshot(m, "control_health"),
            "control_health: session_id=3 state=ControlDead feedback_miss_streak=0 semantic_error_streak=0 "
            "rebuild_required=true last_transition=Parked->ControlDead:TcpSocketError");
}

}  // namespace
