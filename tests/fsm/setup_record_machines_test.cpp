// The RTSP transaction, event channel, SETUP1 event and SETUP2/RECORD machines
// as the SETUP/RECORD routine drives them. Expected lines are generated from
// the request table.
#include <gtest/gtest.h>

#include "core/text.h"
#include "fsm/event_channel.h"
#include "fsm/rtsp_transaction.h"
#include "fsm/setup1_event.h"
#include "fsm/setup2_record.h"
#include "support/line_check.h"

namespace {
using fsm_test::parse_all;
using fsm_test::q;

// One row of the request table.
struct RequestRow {
  // Goes into the method= field of log lines and snapshots. For the second row it differs from the
  // request name, "SETUP2:type96_alac" against "SETUP2", so the two can't be swapped.
  std::string label;    // method label of the record
  std::string request;  // as the texts name it
  // Only the operations that vary by request are listed. The read, decrypt and parse operations
  // are the same for all three rows and are written out in both drive_request and expected_lines.
  std::string build_op, encrypt_op, write_op, validate_op, complete_op;
};

const std::vector<RequestRow> kRequests = {
    {"SETUP1", "SETUP1", "build_rtsp_plaintext", "encrypt_setup1", "write_setup1", "validate_setup1_proof",
     "setup1_complete"},
    {"SETUP2:type96_alac", "SETUP2", "build_setup2_plaintext", "encrypt_setup2", "write_setup2",
     "validate_setup2_proof", "setup2_complete"},
    {"RECORD", "RECORD", "build_record_plaintext", "encrypt_record", "write_record", "validate_record_proof",
     "record_complete"},
};

// What the response did: a status, or none at all.
struct Outcome {
  const char* label;
  bool answered;
  // Stays 0 when there is no answer, because the final snapshot is expected to print this number
  // and the machine never receives a status on that path.
  int32_t status;
};

// 204 is here because a transaction accepts the range 200 to 299. The SETUP2/RECORD gate tested
// further down is stricter and refuses 204.
const std::vector<Outcome> kOutcomes = {{"Status200", true, 200},
                                        {"Status204", true, 204},
                                        {"Status453", true, 453},
                                        {"Status500", true, 500},
                                        {"NoResponse", false, 0}};

using S = RtspTransactionState;

// Drives one record as the session control does; returns the summary text.
std::string drive_request(RtspTransactionMachine& m, const RequestRow& row, const Outcome& outcome, std::string& log) {
  // The reset comes first so that a machine can be driven again from Idle, whatever its previous
  // run left behind.
  reset_rtsp_transaction(m, 11, row.label, "rtsp://192.0.2.1/3344");
  transition_rtsp_transaction(m, S::Idle, S::BuildPlaintext, row.build_op, log);
  transition_rtsp_transaction(m, S::BuildPlaintext, S::EncryptFrame, row.encrypt_op, log);
  transition_rtsp_transaction(m, S::EncryptFrame, S::WriteFrame, row.write_op, log);
  // Set only after the write transition, so the first three lines carry cseq=0 and the later ones
  // cseq=7. Moving this call up would change the expected text of those lines.
  set_rtsp_transaction_cseq(m, 7);
  if (!outcome.answered) {
    // The timeout is reported straight from WriteFrame, before any read state is entered, so an
    // unanswered request logs three transitions and one failure.
    fail_rtsp_transaction(m, RtspTransactionFailure::ReadTimeout, "recv=0", log);
  } else {
    transition_rtsp_transaction(m, S::WriteFrame, S::ReadEncryptedFrameHeader, "read_len", log);
    transition_rtsp_transaction(m, S::ReadEncryptedFrameHeader, S::ReadEncryptedFrameBody, "read_ciphertext", log);
    transition_rtsp_transaction(m, S::ReadEncryptedFrameBody, S::DecryptFrame, "decrypt", log);
    transition_rtsp_transaction(m, S::DecryptFrame, S::ParseRtspStatus, "parse_status", log);
    // The status is stored between two transitions: the parse_status line still shows status=0,
    // and parse_headers is the first to show, for example, status=453.
    set_rtsp_transaction_status(m, outcome.status);
    transition_rtsp_transaction(m, S::ParseRtspStatus, S::ParseHeaders, "parse_headers", log);
    transition_rtsp_transaction(m, S::ParseHeaders, S::ParseBody, "parse_body", log);
    transition_rtsp_transaction(m, S::ParseBody, S::ValidateProof, row.validate_op, log);
    // A refused status is not cut short at parsing. It passes through headers, body and
    // ValidateProof like a good one, and only here does the path split into Complete or Failed.
    if (outcome.status >= 200 && outcome.status <= 299) {
      transition_rtsp_transaction(m, S::ValidateProof, S::Complete, row.complete_op, log);
    } else {
      fail_rtsp_transaction(m, RtspTransactionFailure::BadStatus,
                            row.request + " non-200 status=" + std::to_string(outcome.status), log);
    }
  }
  // Joins state and failure with a slash, for example "Complete/None" or "Failed/BadStatus". The
  // flow test later splits at that slash to get the failure name.
  return std::string(rtsp_transaction_state_name(get_machine_state(m))) + "/" +
         rtsp_transaction_failure_name(get_machine_failure(m));
}

// The lines the table says the record writes for this request and outcome.
std::vector<std::string> expected_lines(const RequestRow& row, const Outcome& outcome) {
  const std::string base = "duVUrav WIP016H4_RTSP_TRANSACTION_";
  const std::string who = "session_id=11 method=" + row.label + " cseq=";
  // Builds one transition line. The sequence number and status are passed for each line because
  // both change partway through a run; session and method are fixed in the shared text.
  auto step = [&](const char* cseq, int status, const std::string& op, const char* from, const char* to) {
    return base + "TRANSITION: " + who + cseq + " status=" + std::to_string(status) + " op=" + op + " from=" + from +
           " to=" + to;
  };
  std::vector<std::string> lines = {step("0", 0, row.build_op, "Idle", "BuildPlaintext"),
                                    step("0", 0, row.encrypt_op, "BuildPlaintext", "EncryptFrame"),
                                    step("0", 0, row.write_op, "EncryptFrame", "WriteFrame")};
  if (!outcome.answered) {
    // A failure line has a different shape from a transition: no status, op, from or to, but a
    // failure name and a detail in double quotes.
    lines.push_back(base + "FAIL: " + who + "7 failure=ReadTimeout detail=\"recv=0\"");
    return lines;
  }
  // From here the sequence number is 7 on each line, while the status stays 0 for four more lines
  // until the machine has been told its value.
  const int s = outcome.status;
  lines.push_back(step("7", 0, "read_len", "WriteFrame", "ReadEncryptedFrameHeader"));
  lines.push_back(step("7", 0, "read_ciphertext", "ReadEncryptedFrameHeader", "ReadEncryptedFrameBody"));
  lines.push_back(step("7", 0, "decrypt", "ReadEncryptedFrameBody", "DecryptFrame"));
  lines.push_back(step("7", 0, "parse_status", "DecryptFrame", "ParseRtspStatus"));
  lines.push_back(step("7", s, "parse_headers", "ParseRtspStatus", "ParseHeaders"));
  lines.push_back(step("7", s, "parse_body", "ParseHeaders", "ParseBody"));
  lines.push_back(step("7", s, row.validate_op, "ParseBody", "ValidateProof"));
  if (s >= 200 && s <= 299) {
    lines.push_back(step("7", s, row.complete_op, "ValidateProof", "Complete"));
  } else {
    // The detail uses the request name while the method field uses the label, so a refused SETUP2
    // reads method=SETUP2:type96_alac but "SETUP2 non-200 status=500".
    lines.push_back(base + "FAIL: " + who + "7 failure=BadStatus detail=\"" + row.request +
                    " non-200 status=" + std::to_string(s) + "\"");
  }
  return lines;
}

class RtspTransactionFlow : public ::testing::TestWithParam<std::tuple<RequestRow, Outcome>> {};

TEST_P(RtspTransactionFlow, LinesSummaryAndSnapshotFollowTheTable) {
  const auto& [row, outcome] = GetParam();
  RtspTransactionMachine m;
  std::string log;
  const std::string summary = drive_request(m, row, outcome, log);
  EXPECT_EQ(fsm_test::split_lines(log), expected_lines(row, outcome));
  // Checks that the log also parses to one entry per expected line: 4 for an unanswered request
  // and 11 for an answered one (3 before the reply, 7 after it, 1 verdict).
  EXPECT_EQ(parse_all(log).size(), expected_lines(row, outcome).size());
  const bool ok = outcome.answered && outcome.status >= 200 && outcome.status <= 299;
  EXPECT_EQ(summary, ok ? "Complete/None" : (outcome.answered ? "Failed/BadStatus" : "Failed/ReadTimeout"));
  const std::string snapshot = format_rtsp_transaction_snapshot(m, "FINAL");
  // The snapshot prints the uri, which the log lines leave out. The status is the one from the
  // outcome, so a timeout shows status=0 next to cseq=7.
  std::string expected = "FINAL: session_id=11 method=" + row.label +
                         " uri=rtsp://192.0.2.1/3344 cseq=7 status=" + std::to_string(outcome.status) +
                         " state=" + (ok ? "Complete" : "Failed") +
                         " failure=" + summary.substr(summary.find('/') + 1) + " complete=" + (ok ? "true" : "false");
  // On success last_transition has the form from->to:operation and there is no last_error key.
  // After a failure it becomes fail: plus the failure name, and last_error repeats the detail,
  // here without quotes.
  if (ok) {
    expected += " last_transition=ValidateProof->Complete:" + row.complete_op;
  } else if (outcome.answered) {
    expected += " last_transition=fail:BadStatus last_error=" + row.request +
                " non-200 status=" + std::to_string(outcome.status);
  } else {
    expected += " last_transition=fail:ReadTimeout last_error=recv=0";
  }
  EXPECT_EQ(snapshot, expected);
}

// Crosses 3 requests with 5 outcomes, giving 15 cases. A new table row is run against each outcome
// with no further code.
INSTANTIATE_TEST_SUITE_P(Table, RtspTransactionFlow,
                         ::testing::Combine(::testing::ValuesIn(kRequests), ::testing::ValuesIn(kOutcomes)),
                         [](const auto& info) {
                           // Built from the request name and not the label, since GoogleTest
                           // allows only letters, digits and underscores in parameter names and
                           // "SETUP2:type96_alac" has a colon. An example is SETUP1Status200.
                           std::string name = std::get<0>(info.param).request + std::get<1>(info.param).label;
                           return name;
                         });

TEST(RtspTransaction, ResetAfterFailureAndFailFromComplete) {
  RtspTransactionMachine m;
  std::string log;
  // Row 0 with outcome 0 is SETUP1 answered with 200, so the machine is in Complete when the late
  // failure arrives.
  drive_request(m, kRequests[0], kOutcomes[0], log);
  // Complete is not final for failures: the call returns false, as it does for other failures, and
  // moves the machine to Failed.
  EXPECT_FALSE(fail_rtsp_transaction(m, RtspTransactionFailure::ProofMissing, "late", log));
  EXPECT_EQ(get_machine_state(m), S::Failed);
  // The reset must wipe the sequence number, status, failure and last error of the run before; the
  // exact text below would show any leftover. This reset takes no reason, so last_transition is
  // the bare word "reset".
  reset_rtsp_transaction(m, 12, "RECORD", "u");
  EXPECT_EQ(format_rtsp_transaction_snapshot(m, "p"),
            "p: session_id=12 method=RECORD uri=u cseq=0 status=0 state=Idle failure=None complete=false "
            "last_transition=reset");
}

// Event channel and SETUP1 event machines through one SETUP1 run.
TEST(EventChannel, ConstructedResetAndReadiness) {
  EventChannelMachine m;
  // A machine that was never reset counts as not required, and so does not hold SETUP2 back.
  EXPECT_TRUE(is_event_channel_ready_for_setup2(m));
  EXPECT_EQ(format_event_channel_snapshot(m, "event_channel"),
            "event_channel: session_id=0 state=NotRequired failure=None required=false ready_for_setup2=true "
            "last_transition=initial");
  reset_event_channel(m, 3, false, "r");
  EXPECT_TRUE(is_event_channel_ready_for_setup2(m));
  // A required channel starts directly in Connecting, and the gate closes at once. With
  // required=false the reset just above leaves it open.
  reset_event_channel(m, 3, true, "setup1_returned_event_port");
  EXPECT_EQ(get_machine_state(m), EventChannelState::Connecting);
  EXPECT_FALSE(is_event_channel_ready_for_setup2(m));
}

struct EventFailCase {
  bool required;
  // Kept as text because it is used twice: inside the expected log line and against bool_text of
  // the gate. It is the opposite of required: a dead channel blocks SETUP2 only if it was needed.
  const char* ready;
};

class EventChannelFail : public ::testing::TestWithParam<EventFailCase> {};

TEST_P(EventChannelFail, FailEndsDeadAndReadinessFollowsRequired) {
  EventChannelMachine m;
  reset_event_channel(m, 3, GetParam().required, "r");
  std::string log;
  EXPECT_FALSE(fail_event_channel(m, EventChannelFailure::ConnectFail, "eventPort=50123", log));
  EXPECT_EQ(log, std::string("duVUrav WIP016H4_EVENT_CHANNEL_FAIL: session_id=3 failure=ConnectFail "
                             "detail=\"eventPort=50123\" ready_for_setup2=") +
                     GetParam().ready + "\n");
  EXPECT_EQ(bool_text(is_event_channel_ready_for_setup2(m)), std::string(GetParam().ready));
  // The failure has left the machine in Dead, so a step that expects Connecting is refused. It
  // returns false and logs a _REJECT line naming both the expected and the actual state.
  EXPECT_FALSE(transition_event_channel(m, EventChannelState::Connecting, EventChannelState::Connected,
                                        "event_tcp_connected", log));
  EXPECT_NE(log.find("_REJECT: session_id=3 op=event_tcp_connected expected=Connecting actual=Dead\n"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Required, EventChannelFail,
                         ::testing::Values(EventFailCase{true, "false"}, EventFailCase{false, "true"}));

using E1 = Setup1EventState;

TEST(Setup1Event, ConnectedRunOpensTheSetup2Gate) {
  // Two machines write to one log in this test, so the line indexes checked at the end depend on
  // the exact order of the calls below.
  Setup1EventMachine s1;
  EventChannelMachine ev;
  reset_setup1_event(s1, 11, "setup_record_current_session_begin");
  std::string log;
  const std::vector<std::tuple<E1, E1, std::string>> before_port = {
      {E1::Idle, E1::Setup1RequestBuilt, "build_setup1_bplist"},
      {E1::Setup1RequestBuilt, E1::Setup1EncryptedSent, "send_encrypted_setup1"},
      {E1::Setup1EncryptedSent, E1::Setup1ResponseRead, "setup1_response_read"},
      {E1::Setup1ResponseRead, E1::Setup1Status200, "setup1_status_200"},
      {E1::Setup1Status200, E1::Setup1BplistParsed, "setup1_bplist_parsed"}};
  for (const auto& [from, to, op] : before_port) {
    // Asked before each of the five steps, so the gate is seen closed from Idle up to
    // Setup1Status200.
    EXPECT_FALSE(is_setup1_event_setup2_allowed(s1));
    ASSERT_TRUE(transition_setup1_event(s1, from, to, op, log));
  }
  set_setup1_event_port(s1, 50123);
  ASSERT_TRUE(transition_setup1_event(s1, E1::Setup1BplistParsed, E1::Setup1EventPortExtracted,
                                      "setup1_event_port_extracted", log));
  // The channel is reset only once SETUP1 has supplied a port. This call takes no log, so it adds
  // no line and does not shift the indexes.
  reset_event_channel(ev, 11, true, "setup1_returned_event_port");
  ASSERT_TRUE(transition_setup1_event(s1, E1::Setup1EventPortExtracted, E1::EventTcpConnecting,
                                      "event_tcp_connect_begin", log));
  ASSERT_TRUE(transition_event_channel(ev, EventChannelState::Connecting, EventChannelState::Connected,
                                       "event_tcp_connected", log));
  ASSERT_TRUE(transition_event_channel(ev, EventChannelState::Connected, EventChannelState::Alive,
                                       "event_channel_alive_plain_tcp", log));
  const std::vector<std::tuple<E1, E1, std::string>> after = {
      {E1::EventTcpConnecting, E1::EventTcpConnected, "event_tcp_connected"},
      {E1::EventTcpConnected, E1::EventReady, "event_ready"},
      {E1::EventReady, E1::Setup2Allowed, "setup2_allowed_after_event"}};
  for (const auto& [from, to, op] : after) ASSERT_TRUE(transition_setup1_event(s1, from, to, op, log));
  // Both gates must be open: the SETUP1 machine reaches its own permission state, and the channel
  // separately reports that it is ready.
  EXPECT_TRUE(is_setup1_event_setup2_allowed(s1) && is_event_channel_ready_for_setup2(ev));
  const auto lines = parse_all(log);
  // Twelve lines: 5 before the port, 2 from SETUP1 (extracted, connecting), 2 from the event
  // channel, then 3 more from SETUP1.
  ASSERT_EQ(lines.size(), 12u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(lines[i].at("event_port"), "0") << i;
  EXPECT_EQ(lines[5].at("event_port"), "50123");
  EXPECT_EQ(lines[7].head, "duVUrav WIP016H4_EVENT_CHANNEL_TRANSITION");
  EXPECT_EQ(lines[7].at("required"), "true");
  EXPECT_EQ(lines[7].at("ready_for_setup2"), "true");
  EXPECT_EQ(
      format_setup1_event_snapshot(s1, "duVUrav WIP016H7_SETUP1_EVENT_FSM_READY"),
      "duVUrav WIP016H7_SETUP1_EVENT_FSM_READY: session_id=11 state=Setup2Allowed failure=None "
      "event_port=50123 setup2_allowed=true last_transition=EventReady->Setup2Allowed:setup2_allowed_after_event");
}

TEST(Setup1Event, Non200FailsWithStatusReasonAndBody) {
  Setup1EventMachine s1;
  reset_setup1_event(s1, 11, "r");
  std::string log;
  transition_setup1_event(s1, E1::Idle, E1::Setup1RequestBuilt, "build_setup1_bplist", log);
  transition_setup1_event(s1, E1::Setup1RequestBuilt, E1::Setup1EncryptedSent, "send_encrypted_setup1", log);
  // The failure is raised from Setup1EncryptedSent, without passing through the response states.
  // The detail holds spaces and equals signs and ends in an empty body, yet must parse back as one
  // value.
  EXPECT_FALSE(
      fail_setup1_event(s1, Setup1EventFailure::Non200, "500 reason=Internal Server Error body_first64=", log));
  const auto lines = parse_all(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].at("detail"), q("500 reason=Internal Server Error body_first64="));
  EXPECT_EQ(lines[2].at("setup2_allowed"), "false");
  const std::string snap = format_setup1_event_snapshot(s1, "f");
  EXPECT_NE(snap.find("state=Failed failure=Non200 event_port=0 setup2_allowed=false"), std::string::npos);
  // A reset must clear the failure, and unlike the RTSP reset this one records its reason, giving
  // last_transition=reset:again.
  reset_setup1_event(s1, 12, "again");
  EXPECT_EQ(format_setup1_event_snapshot(s1, "f"),
            "f: session_id=12 state=Idle failure=None event_port=0 setup2_allowed=false last_transition=reset:again");
}

TEST(Setup1Event, PermissionOnlyInSetup2AllowedAndComplete) {
  for (int32_t v = 0; v <= 12; ++v) {
    // Each value gets a new machine, because the jump names Idle as its starting state and would
    // be refused after an earlier jump. Jumping from Idle to 10 or 11 must succeed for the gate to
    // open, so the transition checks the starting state, not whether the two states are
    // neighbours.
    Setup1EventMachine s1;
    std::string log;
    transition_setup1_event(s1, E1::Idle, static_cast<E1>(v), "jump", log);
    EXPECT_EQ(is_setup1_event_setup2_allowed(s1), v == 10 || v == 11) << v;
  }
}

// SETUP2/RECORD: a full run with a given RECORD status and ports.
struct RecordCase {
  const char* label;
  uint16_t data_port, control_port, timing_port;
  int32_t record_status;
  // Expected answer of the proof check after RecordComplete. It also decides whether the run goes
  // on to the failure step and its extra log line.
  bool gate;
};

using E2 = Setup2RecordState;

class Setup2RecordRun : public ::testing::TestWithParam<RecordCase> {};

TEST_P(Setup2RecordRun, GateOpensOnlyOnCompleteProofWithStatusExactly200) {
  const RecordCase& c = GetParam();
  Setup2RecordMachine m;
  reset_setup2_record(m, 11, "setup_record_current_session_begin");
  std::string log;
  // ASSERT_TRUE returns only from the function it stands in, here the lambda. A refused step is
  // recorded as a test failure, but the remaining steps and checks still run.
  auto step = [&](E2 from, E2 to, const char* op) { ASSERT_TRUE(transition_setup2_record(m, from, to, op, log)); };
  step(E2::Idle, E2::Setup2RequestBuilt, "setup2_request_build_begin");
  step(E2::Setup2RequestBuilt, E2::Setup2EncryptedSent, "send_setup2");
  step(E2::Setup2EncryptedSent, E2::Setup2ResponseRead, "setup2_response_read");
  step(E2::Setup2ResponseRead, E2::Setup2Status200, "setup2_status_200");
  step(E2::Setup2Status200, E2::Setup2BplistParsed, "setup2_bplist_parsed");
  set_setup2_record_ports(m, c.data_port, c.control_port, c.timing_port);
  step(E2::Setup2BplistParsed, E2::ReceiverPortsExtracted, "receiver_ports_extracted");
  set_setup2_record_crypto(m, true, true);
  step(E2::ReceiverPortsExtracted, E2::AudioCryptoMaterialReady, "audio_crypto_material_ready");
  step(E2::AudioCryptoMaterialReady, E2::RecordRequestBuilt, "record_request_built");
  step(E2::RecordRequestBuilt, E2::RecordSent, "record_sent");
  set_setup2_record_status(m, c.record_status, true);
  // The state names do not enforce the evidence: with status 204 or a zero port, these steps still
  // succeed up to RecordComplete. The proof check after them is what refuses such a run.
  step(E2::RecordSent, E2::RecordStatus200, "record_status_200");
  step(E2::RecordStatus200, E2::RecordRtpInfoAccepted, "record_rtp_info_accepted");
  step(E2::RecordRtpInfoAccepted, E2::RecordComplete, "record_complete");
  EXPECT_EQ(is_setup2_record_proof_complete(m), c.gate);
  if (!c.gate) fail_setup2_record(m, Setup2RecordFailure::MissingCrypto, "proof_complete=false after record", log);
  const auto lines = parse_all(log);
  // The run makes 12 transitions. A refused case adds one failure line, which makes 13 and is the
  // one read through lines.back() below.
  ASSERT_EQ(lines.size(), c.gate ? 12u : 13u);
  EXPECT_EQ(lines[4].at("dataPort"), "0");
  EXPECT_EQ(lines[5].at("dataPort"), std::to_string(c.data_port));
  EXPECT_EQ(lines[5].at("key"), "false");
  EXPECT_EQ(lines[6].at("key"), "true");
  EXPECT_EQ(lines[6].at("iv"), "true");
  EXPECT_EQ(lines[8].at("record_status"), "0");
  EXPECT_EQ(lines[9].at("record_status"), std::to_string(c.record_status));
  const std::string snap = format_setup2_record_snapshot(m, "duVUrav WIP016H7_SETUP2_RECORD_FSM_FINAL");
  const std::string proof = "timingPort=" + std::to_string(c.timing_port) +
                            " key=true iv=true record_status=" + std::to_string(c.record_status) +
                            " rtp_info=true proof_complete=" + (c.gate ? "true" : "false");
  EXPECT_NE(snap.find(proof), std::string::npos) << snap;
  if (!c.gate) {
    EXPECT_EQ(lines.back().head, "duVUrav WIP016H4_SETUP2_RECORD_PROOF_FAIL");
    EXPECT_EQ(lines.back().at("rtp_allowed"), "false");
    EXPECT_NE(snap.find("state=Failed failure=MissingCrypto"), std::string::npos);
    // Failing changes the state but keeps the collected evidence, so the status and ports that led
    // to the refusal can still be read, while the proof stays incomplete.
    const Setup2RecordProof kept = copy_setup2_record_ports(m);
    EXPECT_EQ(kept.record_status, c.record_status);
    EXPECT_EQ(kept.dataPort, c.data_port);
    EXPECT_FALSE(is_setup2_record_proof_complete(m));
  }
}

// Each refused case spoils one value: the status must be exactly 200, and the data and control
// ports must be nonzero. The timing port may be 0.
INSTANTIATE_TEST_SUITE_P(Proofs, Setup2RecordRun,
                         ::testing::Values(RecordCase{"Complete", 6000, 6001, 6002, 200, true},
                                           RecordCase{"TimingPortZeroAllowed", 6000, 6001, 0, 200, true},
                                           RecordCase{"Status204Refused", 6000, 6001, 6002, 204, false},
                                           RecordCase{"Status201Refused", 6000, 6001, 6002, 201, false},
                                           RecordCase{"DataPortZero", 0, 6001, 6002, 200, false},
                                           RecordCase{"ControlPortZero", 6000, 0, 6002, 200, false}),
                         [](const auto& info) { return info.param.label; });

TEST(Setup2Record, FreshResetSnapshotAndGateClosedOutsideRecordComplete) {
  Setup2RecordMachine m;
  reset_setup2_record(m, 4, "setup_record_current_session_begin");
  EXPECT_EQ(format_setup2_record_snapshot(m, "setup2_record_fsm"),
            "setup2_record_fsm: session_id=4 state=Idle failure=None dataPort=0 controlPort=0 timingPort=0 key=false "
            "iv=false record_status=0 rtp_info=false proof_complete=false "
            "last_transition=reset:setup_record_current_session_begin");
  // Ports, crypto and record status are all made acceptable first, so in the loop below the state
  // is the only thing that can close the gate.
  set_setup2_record_ports(m, 1, 2, 3);
  set_setup2_record_crypto(m, true, true);
  set_setup2_record_status(m, 200, true);
  for (int32_t v = 0; v <= 13; ++v) {
    {
      // The state is written directly, under the machine's own mutex, to reach values without a
      // run. The inner block releases the lock before the check, since std::mutex is not recursive
      // and a check that locks it too would hang.
      std::lock_guard<std::mutex> lock(m.mutex);
      m.state = static_cast<E2>(v);
    }
    // Only 12 opens the gate. Both neighbours, 11 and 13, must keep it closed even though the
    // evidence is complete.
    EXPECT_EQ(is_setup2_record_proof_complete(m), v == 12) << v;
  }
}

}  // namespace
