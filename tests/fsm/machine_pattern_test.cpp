// The shared machine pattern, checked once for every machine that offers a
// checked transition, and the name switches of every enumeration.
#include "fsm/machine_pattern.h"

#include <gtest/gtest.h>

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
#include "playback/session_health.h"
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
  std::function<void()> reset;
  std::function<bool(int32_t, int32_t, const std::string&, std::string&)> step;
  std::function<int32_t()> state;
  std::function<std::string()> last_transition;
  std::function<std::string()> last_error;
  std::function<const char*(int32_t)> name;
};

template <typename Machine, typename State>
CheckedMachine adapt(std::shared_ptr<Machine> m, std::function<void(Machine&)> reset,
                     bool (*step)(Machine&, State, State, const std::string&, std::string&),
                     const char* (*name)(State)) {
  CheckedMachine c;
  c.reset = [m, reset] { reset(*m); };
  c.step = [m, step](int32_t e, int32_t n, const std::string& op, std::string& log) {
    return step(*m, static_cast<State>(e), static_cast<State>(n), op, log);
  };
  c.state = [m] { return static_cast<int32_t>(get_machine_state(*m)); };
  c.last_transition = [m] {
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

std::vector<std::pair<std::string, CheckedMachine>> all_checked_machines() {
  std::vector<std::pair<std::string, CheckedMachine>> out;
  const std::vector<std::string> sid{"session_id"};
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
  add("BonjourSelection",
      adapt<BonjourSelectionMachine, BonjourSelectionState>(
          std::make_shared<BonjourSelectionMachine>(), [](auto& m) { reset_bonjour_selection(m, "why"); },
          transition_bonjour_selection, bonjour_selection_state_name),
      "WIP016H4_BONJOUR_SELECTION", {}, {}, {"endpoint_fresh"}, 0, 1, "reset:why");
  add("ReceiverNetwork",
      adapt<ReceiverNetworkMachine, ReceiverNetworkState>(
          std::make_shared<ReceiverNetworkMachine>(), [](auto& m) { reset_receiver_network(m, 4, "why"); },
          transition_receiver_network, receiver_network_state_name),
      "RC3A_RECEIVER_NETWORK_FSM", sid, sid, {}, 0, 2, "reset:why");
  add("RtspTransaction",
      adapt<RtspTransactionMachine, RtspTransactionState>(
          std::make_shared<RtspTransactionMachine>(),
          [](auto& m) { reset_rtsp_transaction(m, 4, "SETUP1", "rtsp://h/1"); }, transition_rtsp_transaction,
          rtsp_transaction_state_name),
      "WIP016H4_RTSP_TRANSACTION", {"session_id", "method", "cseq"}, {"session_id", "method", "cseq", "status"}, {}, 0,
      3, "reset");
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

std::vector<std::string> keys_of(const fsm_test::KvLine& line) {
  std::vector<std::string> keys;
  for (const auto& kv : line.pairs) keys.push_back(kv.first);
  return keys;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class CheckedPattern : public ::testing::TestWithParam<std::pair<std::string, CheckedMachine>> {};

TEST_P(CheckedPattern, RejectionChangesOnlyLastErrorAndWritesOneRejectLine) {
  CheckedMachine m = GetParam().second;
  m.reset();
  std::string log;
  EXPECT_FALSE(m.step(m.other, m.initial, "op_wrong", log));
  EXPECT_EQ(m.state(), m.initial);
  EXPECT_EQ(m.last_transition(), m.reset_transition);
  EXPECT_EQ(m.last_error(),
            std::string("invalid_transition op=op_wrong expected=") + m.name(m.other) + " actual=" + m.name(m.initial));
  const auto lines = parse_all(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].head, m.tag + "_REJECT");
  EXPECT_EQ(keys_of(lines[0]), concat(m.head_keys, {"op", "expected", "actual"}));
  EXPECT_EQ(lines[0].at("expected"), m.name(m.other));
  EXPECT_EQ(lines[0].at("actual"), m.name(m.initial));
}

TEST_P(CheckedPattern, AcceptedStepNamesBothEndsAndKeepsEarlierRejection) {
  CheckedMachine m = GetParam().second;
  m.reset();
  std::string log;
  ASSERT_FALSE(m.step(m.other, m.initial, "op_wrong", log));
  const std::string rejection = m.last_error();
  EXPECT_TRUE(m.step(m.initial, m.other, "op_right", log));
  EXPECT_EQ(m.state(), m.other);
  EXPECT_EQ(m.last_transition(), std::string(m.name(m.initial)) + "->" + m.name(m.other) + ":op_right");
  EXPECT_EQ(m.last_error(), rejection);
  const auto lines = parse_all(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].head, m.tag + "_TRANSITION");
  EXPECT_EQ(keys_of(lines[1]), concat(concat(m.accepted_head, {"op", "from", "to"}), m.accepted_tail));
  EXPECT_EQ(lines[1].at("from"), m.name(m.initial));
  EXPECT_EQ(lines[1].at("to"), m.name(m.other));
  m.reset();
  EXPECT_EQ(m.last_error(), "");
  EXPECT_EQ(m.last_transition(), m.reset_transition);
}

TEST_P(CheckedPattern, TransitionToTheSameStateIsLegal) {
  CheckedMachine m = GetParam().second;
  m.reset();
  std::string log;
  EXPECT_TRUE(m.step(m.initial, m.initial, "stay", log));
  EXPECT_EQ(m.last_transition(), std::string(m.name(m.initial)) + "->" + m.name(m.initial) + ":stay");
  EXPECT_EQ(parse_all(log).size(), 1u);
}

TEST_P(CheckedPattern, StateOutsideTheEnumerationIsNamedUnknownInLines) {
  CheckedMachine m = GetParam().second;
  m.reset();
  std::string log;
  ASSERT_TRUE(m.step(m.initial, 77, "to_nowhere", log));
  EXPECT_FALSE(m.step(m.initial, m.other, "from_nowhere", log));
  const auto lines = parse_all(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("to"), "Unknown");
  EXPECT_EQ(lines[1].at("actual"), "Unknown");
}

INSTANTIATE_TEST_SUITE_P(EveryCheckedMachine, CheckedPattern, ::testing::ValuesIn(all_checked_machines()),
                         [](const auto& info) { return info.param.first; });

// Every enumeration's names by value, as the tables list them.
struct NameTable {
  std::string label;
  std::function<const char*(int32_t)> name;
  std::vector<std::string> names;
};

template <typename E>
std::function<const char*(int32_t)> by_int(const char* (*f)(E)) {
  return [f](int32_t v) { return f(static_cast<E>(v)); };
}

std::vector<NameTable> name_tables() {
  return {
      {"ColdStartState",
       by_int(cold_start_state_name),
       {"Idle", "EndpointSelected", "TcpConnecting", "TcpConnected", "InfoRequested", "InfoReady", "HkpPairM1Sent",
        "HkpPairM2Received", "HkpPairM3Sent", "HkpPairM4Verified", "ControlCipherReady", "ColdStartSettle",
        "Setup1Flow", "Setup2RecordFlow", "StreamReady", "Retrying", "Exhausted", "Failed"}},
      {"ColdStartFailure",
       by_int(cold_start_failure_name),
       {"None", "EndpointMissing", "TcpConnectFail", "GetInfoFail", "PairSetupFail", "ControlCipherFail",
        "Setup1Timeout", "Setup1BadResponse", "EventConnectFail", "Setup2Timeout", "Setup2BadPorts", "RecordFail",
        "RetryExhausted"}},
      {"BonjourSelectionState",
       by_int(bonjour_selection_state_name),
       {"DiscoveryIdle", "Browsing", "AirPlayFound", "RaopFound", "CompanionFound", "MergedPhysicalDevice",
        "EndpointRanked", "EndpointSelected", "EndpointFresh", "EndpointStale", "RefreshRequired", "Failed"}},
      {"ReceiverNetworkState",
       by_int(receiver_network_state_name),
       {"Idle", "Refreshing", "Fresh", "EndpointBound", "Pairing", "SetupRecord", "Streaming", "Invalidated",
        "Failed"}},
      {"ControlHealthState",
       by_int(control_health_state_name),
       {"Parked", "ControlHealthy", "FeedbackMiss1", "FeedbackWeak", "ControlDegraded", "ControlSuspect", "ControlDead",
        "RebuildRequired"}},
      {"ControlHealthEvent",
       by_int(control_health_event_name),
       {"FeedbackOk", "FeedbackTimeout", "TcpSocketError", "EventChannelDead", "RtspSemanticError", "RtpStillFlowing",
        "Stop"}},
      {"RtspTransactionState",
       by_int(rtsp_transaction_state_name),
       {"Idle", "BuildPlaintext", "EncryptFrame", "WriteFrame", "ReadEncryptedFrameHeader", "ReadEncryptedFrameBody",
        "DecryptFrame", "ParseRtspStatus", "ParseHeaders", "ParseBody", "ValidateProof", "Complete", "Failed"}},
      {"RtspTransactionFailure",
       by_int(rtsp_transaction_failure_name),
       {"None", "BuildFail", "EncryptFail", "WriteTimeout", "WriteFail", "ReadTimeout", "BadLength", "DecryptFail",
        "BadStatus", "BadHeaders", "BadContentType", "BadBplist", "ProofMissing"}},
      {"EventChannelState",
       by_int(event_channel_state_name),
       {"NotRequired", "Connecting", "Connected", "EncryptedReady", "Alive", "Weak", "Dead"}},
      {"EventChannelFailure",
       by_int(event_channel_failure_name),
       {"None", "ConnectFail", "EncryptFail", "KeepaliveFail", "ClosedByPeer", "Timeout"}},
      {"Setup1EventState",
       by_int(setup1_event_state_name),
       {"Idle", "Setup1RequestBuilt", "Setup1EncryptedSent", "Setup1ResponseRead", "Setup1Status200",
        "Setup1BplistParsed", "Setup1EventPortExtracted", "EventTcpConnecting", "EventTcpConnected", "EventReady",
        "Setup2Allowed", "Complete", "Failed"}},
      {"Setup1EventFailure",
       by_int(setup1_event_failure_name),
       {"None", "BuildFail", "SendFail", "Timeout", "Non200", "BadBplist", "MissingEventPort", "EventConnectFail"}},
      {"Setup2RecordState",
       by_int(setup2_record_state_name),
       {"Idle", "Setup2RequestBuilt", "Setup2EncryptedSent", "Setup2ResponseRead", "Setup2Status200",
        "Setup2BplistParsed", "ReceiverPortsExtracted", "AudioCryptoMaterialReady", "RecordRequestBuilt", "RecordSent",
        "RecordStatus200", "RecordRtpInfoAccepted", "RecordComplete", "Failed"}},
      {"Setup2RecordFailure",
       by_int(setup2_record_failure_name),
       {"None", "Setup2BuildFail", "Setup2SendFail", "Setup2Timeout", "Setup2Non200", "Setup2BadBplist", "MissingPorts",
        "MissingCrypto", "RecordSendFail", "RecordTimeout", "RecordNon200", "BadRtpInfo"}},
      {"WasapiSourceState",
       by_int(wasapi_source_state_name),
       {"SourceIdle", "EndpointSelected", "AudioClientOpening", "FormatResolved", "LoopbackStarted", "FramesArriving",
        "SilentButAlive", "NoFramesTimeout", "SourceFailed"}},
      {"FileSourceState",
       by_int(file_source_state_name),
       {"FileIdle", "DecoderOpening", "Prebuffering", "QueueReady", "MediaPacedFeeding", "DecoderDraining",
        "EofReached", "QueueDrained", "Done", "SourceFailed"}},
      {"SourcePolicyState",
       by_int(source_policy_state_name),
       {"Idle", "SourceSelected", "RequestedPolicyCaptured", "CompatibilityChecked", "EffectivePolicySelected",
        "AutoPromoted", "LabOverrideAccepted", "PolicyRejected", "PolicyCommitted", "GraphMayPrime"}},
      {"SourcePolicyReason",
       by_int(source_policy_reason_name),
       {"None", "WasapiMonitoringAllowed", "TestToneLabAllowed", "AudioFileMonitoringUnsafe", "MusicStreamingRequired",
        "LabOverride", "UnknownProfile"}},
      {"PolicyLifecycleState",
       by_int(policy_lifecycle_state_name),
       {"EditableInUI", "CapturedAtPlayPressed", "CommittedForSession", "LockedDuringRunning", "PendingNextSession",
        "ReleasedAfterStop"}},
      {"BufferGovernorState",
       by_int(buffer_governor_state_name),
       {"Priming", "TargetCushionReady", "RunningHealthy", "LowWater", "RefillUrgent", "DecoderStallSuspected",
        "ReservoirRisk", "NetworkRisk", "WasapiLatencySoftHigh", "WasapiLatencyHardHigh", "WasapiLatencyEmergency",
        "GracefulDrain", "Failed"}},
      {"BufferGovernorAction",
       by_int(buffer_governor_action_name),
       {"ObserveOnly", "WasapiSoftTrimOnePacket", "WasapiHardTrimToTarget", "WasapiEmergencyRebaseToTarget",
        "SuspendTrimGraphNotRunning", "SuspendTrimControlDegraded", "NoTrimForAudioFile", "NoTrimForTestTone"}},
      {"LowWaterState",
       by_int(low_water_state_name),
       {"Disabled", "Priming", "Steady", "RefillBoost", "CriticalGuard", "ControlledStop"}},
      {"SessionHealthState",
       by_int(session_health_state_name),
       {"Parked", "Arming", "Priming", "AcceleratedPreroll", "Running", "Draining", "GracefulPark", "Faulted"}},
      {"NetworkShadowState",
       [](int32_t v) { return network_shadow_state_name(static_cast<NetworkShadowState>(v)); },
       {"Parked", "Healthy", "Degraded", "ControlSuspect", "RouteSuspect", "RebuildRecommended"}},
  };
}

class NameSwitch : public ::testing::TestWithParam<NameTable> {};

TEST_P(NameSwitch, NamesEveryValueAndUnknownOutside) {
  const NameTable& table = GetParam();
  for (size_t v = 0; v < table.names.size(); ++v) {
    EXPECT_EQ(table.name(static_cast<int32_t>(v)), table.names[v]) << "value " << v;
  }
  EXPECT_STREQ(table.name(static_cast<int32_t>(table.names.size())), "Unknown");
  if (table.label != "NetworkShadowState") {
    EXPECT_STREQ(table.name(-1), "Unknown");
  }
}

INSTANTIATE_TEST_SUITE_P(EveryEnumeration, NameSwitch, ::testing::ValuesIn(name_tables()),
                         [](const auto& info) { return info.param.label; });

TEST(SocketErrorClassName, LowerCaseNamesAndUnknownForAnyOtherValue) {
  const std::vector<std::string> names = {"none", "retryable_pressure", "network_path_failure", "socket_failure",
                                          "unknown"};
  for (size_t v = 0; v < names.size(); ++v) {
    EXPECT_EQ(socket_error_class_name(static_cast<SocketErrorClass>(v)), names[v]);
  }
  EXPECT_STREQ(socket_error_class_name(static_cast<SocketErrorClass>(9)), "unknown");
}

}  // namespace
