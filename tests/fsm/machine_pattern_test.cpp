// The shared machine pattern, checked once for every machine that offers a
// checked transition, and the name switches of every enumeration.
#include "fsm/machine_pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>

#include "fsm/buffer_governor.h"
#include "fsm/cold_start.h"
#include "fsm/control_health.h"
#include "fsm/event_channel.h"
#include "fsm/low_water.h"
#include "fsm/media_sources.h"
#include "fsm/network_shadow.h"
#include "fsm/receiver_machines.h"
#include "fsm/rtsp_transaction.h"
#include "fsm/setup1_event.h"
#include "fsm/setup2_record.h"
#include "fsm/source_policy.h"
#include "playback/health/session_health.h"
#include "support/enum_names.h"
#include "support/line_check.h"

namespace {
using fsm_test::parse_all;

// One machine seen through the checked-transition pattern, states as integers.
struct CheckedMachine {
  std::string tag;                         // "duVUrav <TAG>" without the suffix
  std::vector<std::string> head_keys;      // keys before op in the _REJECT line
  std::vector<std::string> accepted_head;  // keys before op in the _TRANSITION line
  std::vector<std::string> accepted_tail;  // keys after to in the _TRANSITION line
  int32_t initial = 0;                     // state after reset
  int32_t other = 0;                       // a different state
  std::string reset_transition;            // last_transition after reset
  // The closures below share one machine through a shared pointer. Copying this struct therefore
  // copies handles, not the machine, and state left by one test stays visible to the next until
  // reset runs.
  std::function<void()> reset;
  // Arguments are the expected current state, the next state, the operation name and the log to
  // append to. The result tells whether the step was accepted.
  std::function<bool(int32_t, int32_t, const std::string&, std::string&)> step;
  std::function<int32_t()> state;
  std::function<std::string()> last_transition;
  std::function<std::string()> last_error;
  std::function<const char*(int32_t)> name;
};

// Hides the concrete machine and state types behind integers so that one set of tests can drive
// them all. Callers spell out the template arguments because a lambda cannot be deduced as a
// std::function parameter.
template <typename Machine, typename State>
CheckedMachine adapt(std::shared_ptr<Machine> m, std::function<void(Machine&)> reset,
                     bool (*step)(Machine&, State, State, const std::string&, std::string&),
                     const char* (*name)(State)) {
  CheckedMachine c;
  c.reset = [m, reset] { reset(*m); };
  c.step = [m, step](int32_t e, int32_t n, const std::string& op, std::string& log) {
    // The casts do no range check, which lets a test push a number such as 77 that has no
    // enumerator.
    return step(*m, static_cast<State>(e), static_cast<State>(n), op, log);
  };
  c.state = [m] { return static_cast<int32_t>(get_machine_state(*m)); };
  c.last_transition = [m] {
    // The string is copied into the return value before the guard is destroyed, so the caller
    // never holds a reference to text guarded by the mutex.
    std::lock_guard<std::mutex> l(m->mutex);
    return m->last_transition;
  };
  c.last_error = [m] {
    std::lock_guard<std::mutex> l(m->mutex);
    return m->last_error;
  };
  c.name = [name](int32_t v) { return name(static_cast<State>(v)); };
  return c;
}

// Builds one row per machine: its adapter, the log tag and keys it must use, and the states the
// tests move between. The rows become test parameters, and copies of a row still refer to the same
// machine, which is why every test starts with a reset.
std::vector<std::pair<std::string, CheckedMachine>> all_checked_machines() {
  std::vector<std::pair<std::string, CheckedMachine>> out;
  const std::vector<std::string> sid{"session_id"};
  // Fills in the descriptive fields that adapt leaves empty. The label later becomes part of a
  // test name, so it must be unique and contain only letters, digits or underscores.
  auto add = [&out](const std::string& label, CheckedMachine c, std::string tag, std::vector<std::string> head,
                    std::vector<std::string> accepted_head, std::vector<std::string> tail, int32_t initial,
                    int32_t other, std::string reset_transition) {
    c.tag = "duVUrav " + tag;
    c.head_keys = std::move(head);
    c.accepted_head = std::move(accepted_head);
    c.accepted_tail = std::move(tail);
    c.initial = initial;
    c.other = other;
    c.reset_transition = std::move(reset_transition);
    out.emplace_back(label, std::move(c));
  };
  // This machine's lines carry no session_id, so both head lists are empty and op is expected as
  // the first key.
  add("BonjourSelection",
      adapt<BonjourSelectionMachine, BonjourSelectionState>(
          std::make_shared<BonjourSelectionMachine>(), [](auto& m) { reset_bonjour_selection(m, "why"); },
          transition_bonjour_selection, bonjour_selection_state_name),
      "WIP016H4_BONJOUR_SELECTION", {}, {}, {"endpoint_fresh"}, 0, 1, "reset:why");
  // The same session_id list serves refused and accepted lines, and nothing may follow the to key
  // here.
  add("ReceiverNetwork",
      adapt<ReceiverNetworkMachine, ReceiverNetworkState>(
          std::make_shared<ReceiverNetworkMachine>(), [](auto& m) { reset_receiver_network(m, 4, "why"); },
          transition_receiver_network, receiver_network_state_name),
      "RC3A_RECEIVER_NETWORK_FSM", sid, sid, {}, 0, 2, "reset:why");
  // The two line kinds differ here: status appears before op in an accepted line but not in a
  // refused one. Reset takes a method and a URL instead of a reason, so the expected last
  // transition is plain "reset" with no suffix.
  add("RtspTransaction",
      adapt<RtspTransactionMachine, RtspTransactionState>(
          std::make_shared<RtspTransactionMachine>(),
          [](auto& m) { reset_rtsp_transaction(m, 4, "SETUP1", "rtsp://h/1"); }, transition_rtsp_transaction,
          rtsp_transaction_state_name),
      "WIP016H4_RTSP_TRANSACTION", {"session_id", "method", "cseq"}, {"session_id", "method", "cseq", "status"}, {}, 0,
      3, "reset");
  // Resetting with the required flag set to true must leave the machine in state 1, not 0, so this
  // row is the one with a non-zero initial state.
  add("EventChannelRequired",
      adapt<EventChannelMachine, EventChannelState>(
          std::make_shared<EventChannelMachine>(), [](auto& m) { reset_event_channel(m, 4, true, "why"); },
          transition_event_channel, event_channel_state_name),
      "WIP016H4_EVENT_CHANNEL", sid, sid, {"required", "ready_for_setup2"}, 1, 4, "reset:why");
  add("Setup1Event",
      adapt<Setup1EventMachine, Setup1EventState>(
          std::make_shared<Setup1EventMachine>(), [](auto& m) { reset_setup1_event(m, 4, "why"); },
          transition_setup1_event, setup1_event_state_name),
      "WIP016H4_SETUP1_EVENT_SETUP2", sid, sid, {"event_port"}, 0, 10, "reset:why");
  // The longest tail of the table: five keys after to, in this exact order.
  add("Setup2Record",
      adapt<Setup2RecordMachine, Setup2RecordState>(
          std::make_shared<Setup2RecordMachine>(), [](auto& m) { reset_setup2_record(m, 4, "why"); },
          transition_setup2_record, setup2_record_state_name),
      "WIP016H4_SETUP2_RECORD_PROOF", sid, sid, {"dataPort", "controlPort", "key", "iv", "record_status"}, 0, 12,
      "reset:why");
  add("WasapiSource",
      adapt<WasapiSourceMachine, WasapiSourceState>(
          std::make_shared<WasapiSourceMachine>(), [](auto& m) { reset_wasapi_source(m, "why"); },
          transition_wasapi_source, wasapi_source_state_name),
      "WIP016H4_WASAPI_SOURCE", {}, {}, {"frames_seen"}, 0, 5, "reset:why");
  add("FileSource",
      adapt<FileSourceMachine, FileSourceState>(
          std::make_shared<FileSourceMachine>(), [](auto& m) { reset_file_source(m, "why"); }, transition_file_source,
          file_source_state_name),
      "WIP016H4_FILE_SOURCE", {}, {}, {"queue_frames", "decoded_frames", "consumed_frames"}, 0, 8, "reset:why");
  return out;
}

// Keeps the order in which the keys appear, so comparing the result checks the order of fields in
// a line as well as their presence.
std::vector<std::string> keys_of(const fsm_test::KvLine& line) {
  std::vector<std::string> keys;
  for (const auto& kv : line.pairs) keys.push_back(kv.first);
  return keys;
}

// The first list is taken by value, so appending to it leaves the caller's list untouched.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class CheckedPattern : public ::testing::TestWithParam<std::pair<std::string, CheckedMachine>> {};

TEST_P(CheckedPattern, RejectionChangesOnlyLastErrorAndWritesOneRejectLine) {
  CheckedMachine m = GetParam().second;
  m.reset();
  std::string log;
  // The machine is in its initial state while the call expects the other one. The requested target
  // equals the current state, yet the step must still be refused, because only the expected state
  // decides.
  EXPECT_FALSE(m.step(m.other, m.initial, "op_wrong", log));
  EXPECT_EQ(m.state(), m.initial);
  // The refused operation must leave no trace here; the text is still the one written by reset.
  EXPECT_EQ(m.last_transition(), m.reset_transition);
  EXPECT_EQ(m.last_error(),
            std::string("invalid_transition op=op_wrong expected=") + m.name(m.other) + " actual=" + m.name(m.initial));
  const auto lines = parse_all(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].head, m.tag + "_REJECT");
  // An exact match of the whole key list, so an added, missing or reordered field in a refused
  // line fails the test.
  EXPECT_EQ(keys_of(lines[0]), concat(m.head_keys, {"op", "expected", "actual"}));
  EXPECT_EQ(lines[0].at("expected"), m.name(m.other));
  EXPECT_EQ(lines[0].at("actual"), m.name(m.initial));
}

TEST_P(CheckedPattern, AcceptedStepNamesBothEndsAndKeepsEarlierRejection) {
  CheckedMachine m = GetParam().second;
  m.reset();
  std::string log;
  // The refusal comes first so that the accepted step has an earlier error it could wrongly wipe
  // out.
  ASSERT_FALSE(m.step(m.other, m.initial, "op_wrong", log));
  const std::string rejection = m.last_error();
  EXPECT_TRUE(m.step(m.initial, m.other, "op_right", log));
  EXPECT_EQ(m.state(), m.other);
  EXPECT_EQ(m.last_transition(), std::string(m.name(m.initial)) + "->" + m.name(m.other) + ":op_right");
  // Success does not clear the error: last_error records the latest refusal, not the result of the
  // latest call.
  EXPECT_EQ(m.last_error(), rejection);
  const auto lines = parse_all(log);
  ASSERT_EQ(lines.size(), 2u);
  // Both calls append to the same log, so index 0 holds the refusal and index 1 the accepted step.
  EXPECT_EQ(lines[1].head, m.tag + "_TRANSITION");
  EXPECT_EQ(keys_of(lines[1]), concat(concat(m.accepted_head, {"op", "from", "to"}), m.accepted_tail));
  EXPECT_EQ(lines[1].at("from"), m.name(m.initial));
  EXPECT_EQ(lines[1].at("to"), m.name(m.other));
  // Reset is what empties the error and restores the initial transition text.
  m.reset();
  EXPECT_EQ(m.last_error(), "");
  EXPECT_EQ(m.last_transition(), m.reset_transition);
}

TEST_P(CheckedPattern, TransitionToTheSameStateIsLegal) {
  CheckedMachine m = GetParam().second;
  m.reset();
  std::string log;
  // A step whose two ends are equal is not skipped as a no-op: it updates last_transition and
  // writes its line like any other.
  EXPECT_TRUE(m.step(m.initial, m.initial, "stay", log));
  EXPECT_EQ(m.last_transition(), std::string(m.name(m.initial)) + "->" + m.name(m.initial) + ":stay");
  EXPECT_EQ(parse_all(log).size(), 1u);
}

TEST_P(CheckedPattern, StateOutsideTheEnumerationIsNamedUnknownInLines) {
  CheckedMachine m = GetParam().second;
  m.reset();
  std::string log;
  // The target is not validated, so the step is accepted and the machine really holds 77
  // afterwards.
  ASSERT_TRUE(m.step(m.initial, 77, "to_nowhere", log));
  // The machine now sits at 77, so expecting the initial state is refused and the actual state has
  // to be printed through the name function's fallback. The machine is left in that state, and the
  // next test relies on its own reset.
  EXPECT_FALSE(m.step(m.initial, m.other, "from_nowhere", log));
  const auto lines = parse_all(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("to"), "Unknown");
  EXPECT_EQ(lines[1].at("actual"), "Unknown");
}

// The label from each row names the test case, so a failure shows which machine broke the pattern.
INSTANTIATE_TEST_SUITE_P(EveryCheckedMachine, CheckedPattern, ::testing::ValuesIn(all_checked_machines()),
                         [](const auto& info) { return info.param.first; });

// Every enumeration's name function, judged without restating its names: its
// first and last values are named as their enumerators are, every value in
// between has a name of its own, and the values outside read "Unknown".
struct NameTable {
  std::string label;
  // Takes a plain integer so that values outside the enumeration can be passed as well.
  std::function<std::string(int32_t)> name;
  int32_t first = 0;
  int32_t last = 0;
  const char* first_name = "";
  const char* last_name = "";
};

// The # operator turns the enumerator identifiers into the expected strings, so renaming an
// enumerator changes the expectation with it. Last has to be the enumerator with the highest
// value, because its number sets the end of the range that is checked. The lambda captures
// nothing; name_of is pasted in directly.
#define DUV_NAME_TABLE(E, name_of, First, Last)                                        \
  NameTable {                                                                          \
    #E, [](int32_t v) -> std::string { return name_of(static_cast<E>(v)); },           \
        static_cast<int32_t>(E::First), static_cast<int32_t>(E::Last), #First, #Last \
  }

// Appending an enumerator to one of these types means updating its last column here. Each type may
// appear once, since its name becomes the test name.
std::vector<NameTable> name_tables() {
  return {
      DUV_NAME_TABLE(ColdStartState, cold_start_state_name, Idle, Failed),
      DUV_NAME_TABLE(ColdStartFailure, cold_start_failure_name, None, RetryExhausted),
      DUV_NAME_TABLE(BonjourSelectionState, bonjour_selection_state_name, DiscoveryIdle, Failed),
      DUV_NAME_TABLE(ReceiverNetworkState, receiver_network_state_name, Idle, Failed),
      DUV_NAME_TABLE(ControlHealthState, control_health_state_name, Parked, RebuildRequired),
      DUV_NAME_TABLE(ControlHealthEvent, control_health_event_name, FeedbackOk, Stop),
      DUV_NAME_TABLE(RtspTransactionState, rtsp_transaction_state_name, Idle, Failed),
      DUV_NAME_TABLE(RtspTransactionFailure, rtsp_transaction_failure_name, None, ProofMissing),
      DUV_NAME_TABLE(EventChannelState, event_channel_state_name, NotRequired, Dead),
      DUV_NAME_TABLE(EventChannelFailure, event_channel_failure_name, None, Timeout),
      DUV_NAME_TABLE(Setup1EventState, setup1_event_state_name, Idle, Failed),
      DUV_NAME_TABLE(Setup1EventFailure, setup1_event_failure_name, None, EventConnectFail),
      DUV_NAME_TABLE(Setup2RecordState, setup2_record_state_name, Idle, Failed),
      DUV_NAME_TABLE(Setup2RecordFailure, setup2_record_failure_name, None, BadRtpInfo),
      DUV_NAME_TABLE(WasapiSourceState, wasapi_source_state_name, SourceIdle, SourceFailed),
      DUV_NAME_TABLE(FileSourceState, file_source_state_name, FileIdle, SourceFailed),
      DUV_NAME_TABLE(SourcePolicyState, source_policy_state_name, Idle, GraphMayPrime),
      DUV_NAME_TABLE(SourcePolicyReason, source_policy_reason_name, None, UnknownProfile),
      DUV_NAME_TABLE(PolicyLifecycleState, policy_lifecycle_state_name, EditableInUI, ReleasedAfterStop),
      DUV_NAME_TABLE(BufferGovernorState, buffer_governor_state_name, Priming, Failed),
      DUV_NAME_TABLE(BufferGovernorAction, buffer_governor_action_name, ObserveOnly, NoTrimForTestTone),
      DUV_NAME_TABLE(LowWaterState, low_water_state_name, Disabled, ControlledStop),
      DUV_NAME_TABLE(SessionHealthState, session_health_state_name, Parked, Faulted),
      DUV_NAME_TABLE(NetworkShadowState, network_shadow_state_name, Parked, RebuildRecommended),
  };
}

#undef DUV_NAME_TABLE

class NameSwitch : public ::testing::TestWithParam<NameTable> {};

TEST_P(NameSwitch, NamesEveryValueAndUnknownOutside) {
  const NameTable& table = GetParam();
  // The helper below receives only the upper end of the range, so the lower end is pinned to zero
  // here.
  EXPECT_EQ(table.first, 0);
  EXPECT_EQ(table.name(table.first), table.first_name);
  EXPECT_EQ(table.name(table.last), table.last_name);
  duv_test::expect_distinct_names(table.name, table.last);
}

INSTANTIATE_TEST_SUITE_P(EveryEnumeration, NameSwitch, ::testing::ValuesIn(name_tables()),
                         [](const auto& info) { return info.param.label; });

// Kept out of the table because these names are not the enumerator spellings: SocketFailure reads
// "socket_failure", and the fallback is "unknown" in lower case.
TEST(SocketErrorClassName, LowerCaseNamesAndUnknownForAnyOtherValue) {
  const auto name = [](int32_t v) -> std::string { return socket_error_class_name(static_cast<SocketErrorClass>(v)); };
  for (int32_t v = 0; v <= static_cast<int32_t>(SocketErrorClass::SocketFailure); ++v) {
    const std::string text = name(v);
    // The parameter is unsigned char because std::islower is undefined for negative values other
    // than EOF, which a plain char could produce.
    const auto lower = [](unsigned char c) { return std::islower(c) || c == '_'; };
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), lower)) << text;
  }
  EXPECT_EQ(name(static_cast<int32_t>(SocketErrorClass::None)), "none");
  EXPECT_EQ(name(static_cast<int32_t>(SocketErrorClass::SocketFailure)), "socket_failure");
  EXPECT_EQ(name(static_cast<int32_t>(SocketErrorClass::Unknown)), "unknown");
  // The last argument replaces the capitalised fallback that the other enumerations use.
  duv_test::expect_distinct_names(name, static_cast<int32_t>(SocketErrorClass::SocketFailure), "unknown");
}

}  // namespace
