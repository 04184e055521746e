// The control session against the receiver emulator (an independent Python
// implementation of the receiver): the whole sequence from connect and pair to
// TEARDOWN with the exact requests the emulator saw, and every failure path
// with the text it must end in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "control/rtsp_exchange.h"
#include "control/setup_plist.h"
#include "core/text.h"
#include "fsm/network_shadow.h"
#include "platform/process_signals.h"
#include "session/contract_probe.h"
#include "session/rtp_start_gate.h"
#include "session/feedback_request.h"
#include "session/session_uri.h"
#include "session/soft_flush.h"
#include "session/teardown.h"
#include "session/volume_request.h"
#include "support/session_emulator_support.h"

namespace {

struct Family {
  const char* name;
  const char* host;
  const char* uri_host;
};

class FullSession : public testing::TestWithParam<Family> {};

// The value of every "pin=" field ("transient_pin=" included) in the text.
std::vector<std::string> pin_field_values(const std::string& text) {
  std::vector<std::string> values;
  // Searching for "pin=" also lands inside "transient_pin=", so one loop covers both spellings.
  // The next search starts one character past the last hit, which cannot match the same place
  // again, so the loop ends when no further field is left.
  for (size_t at = text.find("pin="); at != std::string::npos; at = text.find("pin=", at + 1)) {
    const size_t begin = at + 4;
    // The value runs to the next space or line end: in "pin=2963 hkp=4" begin is 4 and the space
    // is at 8, giving "2963". If the field ends the text, the search returns npos, and the huge
    // length that results is cut by substr to what remains.
    values.push_back(text.substr(begin, text.find_first_of(" \n", begin) - begin));
  }
  return values;
}

// Runs once per Family. The steps depend on each other: the URI, ports and RTP start values that
// the session reports are compared with what the emulator logged, so both sides of the wire must
// agree, not merely the session with itself.
TEST_P(FullSession, ConnectSetupRecordLiveRequestsAndOneTeardown) {
  // Declared first so that it is destroyed last: the setting still holds while the session and the
  // emulator below are being destroyed.
  const ShortRtspTimeout timeout;
  ReceiverEmulator emulator({"--host", GetParam().host});
  ASSERT_NE(emulator.port(), 0);
  ControlSession session;
  std::string lines;
  // The PIN is given as " 2963 " on purpose: the log check below expects transient_pin=2963
  // directly followed by the next field, which only holds if the blanks were trimmed. The last
  // argument prefers IPv6 and is true only for the ::1 run.
  ASSERT_TRUE(arm_and_connect(session, emulated_receiver({GetParam().host}, emulator.port()), lines, " 2963 ",
                              std::string(GetParam().host) == "::1"))
      << lines;
  EXPECT_TRUE(contains(lines, " transient_pin=2963 hkp=4 ip_family=")) << lines;
  const SetupRecordResult result =
      setup_record_current_session(session, emulated_receiver({GetParam().host}, emulator.port()), StreamContract{}, lines);
  ASSERT_TRUE(is_setup_record_proof_complete(result)) << lines;
  // The expected URI is put together here by hand, with the bracketed host for IPv6, so that a
  // mistake in the session's own URI building would show up as a difference.
  const std::string uri = std::string("rtsp://") + GetParam().uri_host + "/" + session.session_uuid;

  // SETUP1, SETUP2 and RECORD as the receiver read them.
  const auto setup1 = emulator.wait_events({"\"event\": \"request\"", "\"method\": \"SETUP\""}, 2);
  ASSERT_EQ(setup1.size(), 2u);
  EXPECT_EQ(json_text_field(setup1[0], "uri"), uri);
  const auto setup2 = emulator.wait_events({"\"event\": \"setup2\"", "\"shk_len\": 32", "\"stream_type\": 96"});
  ASSERT_EQ(setup2.size(), 1u);
  // The receiver must have been told the port that the session's local control socket really uses;
  // otherwise its control packets would go to the wrong place.
  EXPECT_TRUE(contains(setup2[0], "\"controlPort\": " + std::to_string(session.local_control_port))) << setup2[0];
  // RECORD announces where the stream starts. Sequence and timestamp are taken from the result and
  // looked up in the receiver's log, since the RTP sender later starts from these same result
  // fields and the receiver must have heard the same pair.
  const std::string rtp_info =
      "seq=" + std::to_string(result.first_rtp_seq) + ";rtptime=" + std::to_string(result.first_rtp_timestamp);
  const auto record = emulator.wait_events({"\"event\": \"record\"", "\"rtp_info\": \"" + rtp_info + "\""});
  ASSERT_EQ(record.size(), 1u);
  const auto record_request = emulator.wait_events({"\"method\": \"RECORD\"", "[\"Range\", \"npt=0-\"]",
                                                    "[\"X-Apple-ProtocolVersion\", \"1\"]"});
  EXPECT_EQ(record_request.size(), 1u);
  EXPECT_EQ(emulator.wait_events({"\"event\": \"event_channel_connected\""}).size(), 1u);
  // The first time-sync packet reached the receiver's control port with RECORD's timestamp.
  const auto sync = emulator.wait_events({"\"event\": \"control_datagram\"", "\"pt\": 84", "\"layout_ok\": true",
                                          "\"rtp_ts\": " + std::to_string(result.first_rtp_timestamp)});
  EXPECT_EQ(sync.size(), 1u) << lines;
  // m4 stands for the first time-sync packet having been sent: the start gate test further down
  // clears this flag and is refused with first_PT84_not_sent.
  EXPECT_TRUE(snapshot_transport_chain_proof(session).m4);
  EXPECT_TRUE(contains(lines, "WIP016H9_FSM_VERDICT: session_id=1 ")) << lines;
  EXPECT_TRUE(contains(lines, " allow_rtp=true reject_reason=none ")) << lines;
  EXPECT_EQ(session.transport.destination_address, GetParam().host);
  // The stream key shows only as its fingerprint.
  EXPECT_TRUE(contains(lines, "shk_key_hash_only=" + fnv1a64_hex(session.stream_key)));
  // The other half of the fingerprint check: the hash proves the key was logged in some form, and
  // this proves that its raw bytes do not also appear as hex anywhere in the collected lines.
  EXPECT_FALSE(contains(lines, bytes_to_hex(session.stream_key)));

  // /feedback, FLUSH and SET_PARAMETER on the session URI.
  std::string live;
  EXPECT_TRUE(send_feedback(session, live)) << live;
  EXPECT_EQ(emulator.wait_events({"\"event\": \"feedback\"", "\"uri\": \"" + uri + "/feedback\""}).size(), 1u);
  // Both values sit at the upper end of their types. 65535 is the largest 16-bit sequence number,
  // and 4000000000 lies above the signed 32-bit limit of 2147483647, so a signed conversion on the
  // way would print -294967296 in the RTP-Info text.
  EXPECT_TRUE(send_soft_flush_reanchor(session, 65535, 4000000000u, live)) << live;
  EXPECT_EQ(emulator.wait_events({"\"event\": \"flush\"", "\"rtp_info\": \"seq=65535;rtptime=4000000000\""}).size(),
            1u);
  std::string volume;
  // -12.5 must go out with two decimals, as "-12.50", both in the returned summary and in the body
  // the receiver read. The emulator's log is JSON, so the body's CR LF appears there as the
  // escaped characters \r\n.
  EXPECT_TRUE(send_volume_set_parameter(session, -12.5f, volume));
  EXPECT_EQ(volume, "volume_db=-12.50 content_type=text/parameters body_shape=volume_colon_db_crlf encrypted_rtsp=true "
                    "status=200 ok=true");
  EXPECT_EQ(emulator.wait_events({"\"event\": \"volume\"", "\"body\": \"volume: -12.50\\r\\n\""}).size(), 1u);

  // One TEARDOWN per generation; the second only parks.
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down));
  EXPECT_TRUE(contains(down, "TEARDOWN encrypted RTSP sent: status=200")) << down;
  EXPECT_EQ(emulator.wait_events({"\"event\": \"teardown\"", "\"uri\": \"*\""}).size(), 1u);
  std::string again;
  // Calling teardown twice is allowed and succeeds both times. The second call must not reach the
  // wire, which the count of logged TEARDOWN requests below confirms.
  EXPECT_TRUE(teardown_and_disconnect(session, again));
  EXPECT_TRUE(contains(again, "TEARDOWN skipped: already sent or deliberately skipped")) << again;
  EXPECT_EQ(session.phase, SerializerPhase::Parked);
  EXPECT_EQ(session.control_socket, -1);
  // events() is enough here instead of wait_events(): the one TEARDOWN was already seen in the log
  // above, and the second call has returned, so the question is only whether there is more than
  // one.
  EXPECT_EQ(emulator.events({"\"method\": \"TEARDOWN\""}).size(), 1u);
  // The emulator logs a violation for each broken rule it detects, so an empty list covers the
  // sequence as a whole, including details that no check above looks at.
  EXPECT_TRUE(emulator.events({"\"event\": \"protocol_violation\""}).empty());
}

// The name field becomes the test's suffix. GoogleTest accepts only letters, digits and
// underscores there, so the address itself, with its dots or colons, could not be used.
INSTANTIATE_TEST_SUITE_P(Loopback, FullSession,
                         testing::Values(Family{"ipv4", "127.0.0.1", "127.0.0.1"}, Family{"ipv6", "::1", "[::1]"}),
                         [](const auto& info) { return std::string(info.param.name); });

// One way to make setup fail. knobs are the emulator's command-line arguments; reason is the start
// of the text after the M3 "false" marker; record_status stays 0 when RECORD was never answered;
// verdict_part is a piece of the verdict showing how far the transactions got.
struct SetupFailureCase {
  const char* name;
  std::vector<std::string> knobs;
  const char* reason;
  uint16_t record_status;
  const char* verdict_part;
};

class SetupRecordFailure : public testing::TestWithParam<SetupFailureCase> {};

TEST_P(SetupRecordFailure, EndsWithItsTextAndAVerdict) {
  const ShortRtspTimeout timeout;
  ConnectedEmulator run(GetParam().knobs);
  ASSERT_TRUE(run.connected) << run.lines;
  // A structured binding has to name all members of run, so connected is listed although it is not
  // used again. The names refer to run itself, and lines therefore already holds the connect
  // output when setup appends to it.
  auto& [emulator, receiver, session, lines, connected] = run;
  const SetupRecordResult result = setup_record_current_session(session, receiver, StreamContract{}, lines);
  EXPECT_FALSE(is_setup_record_proof_complete(result));
  EXPECT_EQ(result.record_status, GetParam().record_status);
  // The reason is matched directly behind the marker, so it must be the first thing reported.
  // Entries such as "SETUP1 bplist parse failed: " stop at the colon, which leaves the parser's
  // own detail open.
  EXPECT_TRUE(contains(lines, std::string("M3 RECORD_SETUP_KEY_IV_PRESENT: false ") + GetParam().reason)) << lines;
  EXPECT_TRUE(contains(lines, GetParam().verdict_part)) << lines;
  EXPECT_TRUE(contains(lines, "allow_rtp=false")) << lines;
  // The failure has to reach the session's stored proof as well as the returned result, because
  // the start gate consults both.
  EXPECT_FALSE(snapshot_transport_chain_proof(session).m3);
}

// The rows follow the request order backwards from RECORD to SETUP1. A 204 to RECORD is the subtle
// one: the transaction itself ends as Complete/None, yet the proof stays incomplete because
// exactly 200 is required. In the same way a SETUP1 answered with 200 but without a usable event
// port counts as a complete transaction, and SETUP2 is still not started.
INSTANTIATE_TEST_SUITE_P(
    Emulator, SetupRecordFailure,
    testing::Values(
        SetupFailureCase{"record_204", {"--status", "record=204"},
                         "SETUP2/RECORD state machine proof incomplete after RECORD", 204,
                         "rtsp_tx_record=Complete/None"},
        SetupFailureCase{"record_500", {"--status", "record=500"}, "encrypted RECORD failed: 500", 500,
                         "rtsp_tx_record=Failed/BadStatus"},
        SetupFailureCase{"setup2_453", {"--status", "setup2=453"}, "encrypted SETUP2 failed: 453", 0,
                         "rtsp_tx_setup2=Failed/BadStatus rtsp_tx_record=NotStarted"},
        SetupFailureCase{"type96_refused", {"--refuse-type", "96"}, "encrypted SETUP2 failed: 453", 0,
                         "setup2_record_state=Failed"},
        SetupFailureCase{"no_control_port", {"--reply-shape", "no_control_port"}, "SETUP2 bplist parse failed: ", 0,
                         "reject_reason=setup2_record_state:record_status_not_200"},
        // A 200 answer to SETUP1 that names no event port.
        SetupFailureCase{"setup1_empty_body", {"--reply-shape", "setup1_empty_body"}, "SETUP1 bplist parse failed: ", 0,
                         "rtsp_tx_setup1=Complete/None rtsp_tx_setup2=NotStarted"},
        SetupFailureCase{"event_port_zero", {"--reply-shape", "event_port_zero"}, "SETUP1 bplist parse failed: ", 0,
                         "rtsp_tx_setup1=Complete/None rtsp_tx_setup2=NotStarted"},
        SetupFailureCase{"setup1_late", {"--late", "setup1=3"}, "encrypted SETUP1 failed with cipher_direction=", 0,
                         "rtsp_tx_setup1=Failed/ReadTimeout rtsp_tx_setup2=NotStarted"},
        SetupFailureCase{"setup1_closed", {"--close", "setup1"}, "encrypted SETUP1 failed with cipher_direction=", 0,
                         "rtsp_tx_setup1=Failed/ReadTimeout"}),
    [](const auto& info) { return std::string(info.param.name); });

// Reply shapes the control channel's readers accept: the session completes.
TEST(SetupRecordReplies, ToleratedShapesStillComplete) {
  // Each shape gets its own emulator and session, so one tolerated reply cannot lend state to the
  // next. The shape is streamed into the messages because a plain loop gives no test name to tell
  // the failures apart.
  for (const char* shape : {"ports_at_root", "event_port_string", "no_connection_id_echo"}) {
    ConnectedEmulator run({"--reply-shape", shape});
    ASSERT_TRUE(run.connected) << run.lines;
    auto& [emulator, receiver, session, lines, connected] = run;
    const SetupRecordResult result = setup_record_current_session(session, receiver, StreamContract{}, lines);
    EXPECT_TRUE(is_setup_record_proof_complete(result)) << shape << lines;
    // The result keeps the echo as it came (0 when missing); the session
    // then goes on with its own connection id.
    const bool echoed = std::string(shape) != "no_connection_id_echo";
    EXPECT_EQ(result.stream_connection_id, echoed ? session.own_stream_connection_id : 0u) << shape;
    EXPECT_EQ(session.stream_connection_id, session.own_stream_connection_id) << shape;
    // Guards the comparison above: two ids that were both 0 would be equal too, and would prove
    // nothing about the session falling back on its own id.
    EXPECT_NE(session.stream_connection_id, 0u) << shape;
  }
}

// One session goes through a good connect, a connect refused over its PIN, and a teardown without
// a cipher. The order matters, since the last step relies on the failed connect having left the
// session without a client.
TEST(ConnectAndPair, PinRulesInfoFailureAndRefusedPairing) {
  // A GET /info answered 404 still pairs.
  ConnectedEmulator run({"--fault", "info_status_404"});
  ASSERT_TRUE(run.connected) << run.lines;
  auto& [emulator, receiver, session, lines, connected] = run;
  // Kept so that the later checks can show the counter moving on. The teardown line at the end
  // expects exactly this value plus one, so the refused connect must advance it once and teardown
  // must report that newer value.
  const uint64_t first_epoch = session.receiver_network_generation;
  // A PIN other than the default is refused by this receiver; every line that
  // names the PIN says "non_default" and nothing derived from the value.
  std::string refused;
  EXPECT_FALSE(connect_with_pin(session, receiver, "4711", refused, false));
  // Judged on the PIN's own fields only: a port or a byte count may hold the digits.
  const std::vector<std::string> pins = pin_field_values(refused);
  // Without this check the loop below would pass on a log that names no PIN field at all.
  EXPECT_FALSE(pins.empty()) << refused;
  for (const std::string& pin : pins) EXPECT_EQ(pin, "non_default") << refused;
  // A hash of a four-digit PIN can be undone by trying all 10000 values, so the log must not hold
  // the fingerprint of "4711" either.
  EXPECT_FALSE(contains(refused, fnv1a64_hex_bytes({{'4', '7', '1', '1'}}))) << refused;
  // These are the lines that carry a PIN field during a refused pairing. Each one is cut out and
  // checked separately, so a line that lost its field is noticed even when the others still have
  // theirs.
  for (const char* named : {"HKP BOOTSTRAP 00: ", "HKP 04 M1_WIRE_SHAPE_TRANSIENT_FLAGS: ", "HKP 04 PAIR_SETUP_M1_M2_OK: ",
                            "HKP 05 PAIR_SETUP_M3_TX: ", "HKP_PAIRING_PROOF"}) {
    const size_t at = refused.find(named);
    ASSERT_NE(at, std::string::npos) << named << "\n" << refused;
    // The slice runs from the marker to its line end. If the marker is on the last line with no
    // newline after it, the length becomes huge and substr stops at the end of the text.
    const std::string line = refused.substr(at, refused.find('\n', at) - at);
    EXPECT_TRUE(contains(line, "pin=non_default ")) << line;
  }
  EXPECT_TRUE(contains(snapshot_transport_chain_proof(session).m3_text, "HKP transient pair-setup failed; "));
  // A failed pairing leaves no client behind, which is why the teardown below finds no cipher,
  // sends nothing and still reports success.
  EXPECT_FALSE(session.client);
  EXPECT_GT(session.receiver_network_generation, first_epoch);
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down));
  EXPECT_TRUE(contains(down, "TEARDOWN skipped: encrypted RTSP control cipher not installed.")) << down;
  EXPECT_TRUE(contains(down, "receiver_network_generation=" + std::to_string(first_epoch + 1) + " old_endpoint="));
}

// A connect that asks for a device identity pairs only with the receiver
// whose GET /info gives it; any other is left before its pairing begins.
struct RequiredIdentityCase {
  const char* name;
  std::vector<std::string> knobs;
  // An empty string asks for no particular device. The check is then skipped, and the NoneAsked
  // row also expects the answered identity to stay empty.
  const char* required;
  bool paired;
  ConnectFailure failure;
  // The identity expected in last_answered_identity, in upper case with colons whatever spelling
  // the receiver used; empty when /info failed or named no device.
  const char* answered;
  bool heard_here = false;  // multicast DNS named `required` at the emulator's address
};
// GoogleTest finds this overload by argument type and uses it to print the parameter; without it
// the struct would be shown as raw bytes.
void PrintTo(const RequiredIdentityCase& c, std::ostream* out) { *out << c.name; }

class ConnectRequiredIdentity : public testing::TestWithParam<RequiredIdentityCase> {};

TEST_P(ConnectRequiredIdentity, PairsOnlyWithTheDeviceAskedFor) {
  const RequiredIdentityCase& c = GetParam();
  ReceiverEmulator emulator(c.knobs);
  ASSERT_NE(emulator.port(), 0);
  ControlSession session;
  std::string lines;
  arm_session_serializer(session, lines);
  // The failed rows must return false with a precise reason, and not simply fail: callers can tell
  // another device from one that could not be confirmed or did not answer. The braces pass the
  // required id together with whether multicast DNS named it at this address.
  const bool paired =
      connect_with_pin(session, emulated_receiver({"127.0.0.1"}, emulator.port()), "", lines, false,
                       {c.required, c.heard_here});
  EXPECT_EQ(paired, c.paired) << lines;
  EXPECT_EQ(session.last_connect_failure, c.failure);
  EXPECT_EQ(session.last_answered_identity, c.answered);
  // Proves the order of the steps: when the identity does not fit, the receiver must not have seen
  // even the first pairing message. A refusal after pairing had begun would leave one such event.
  EXPECT_EQ(emulator.events({"\"event\": \"pair_setup_m1\""}).size(), c.paired ? 1u : 0u);
  EXPECT_EQ(contains(lines, "zeVAdez RECEIVER_IDENTITY_CHECK: required_device_id="), !c.paired) << lines;
  EXPECT_EQ(static_cast<bool>(session.client), c.paired);
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down));
}

// heard_here changes the outcome for the same reply. With no id in /info, a device heard at this
// address is paired with, while one not heard is Unconfirmed. With a different id in /info neither
// is paired with, but the reason moves from OtherDevice to IdsDisagree. For the spelling row,
// "aa-bb-cc-dd-ee-01" is compared and stored as "AA:BB:CC:DD:EE:01".
INSTANTIATE_TEST_SUITE_P(
    Receivers, ConnectRequiredIdentity,
    testing::Values(RequiredIdentityCase{"NoneAsked", {}, "", true, ConnectFailure::None, ""},
                    RequiredIdentityCase{"TheOneAsked", {}, "AA:BB:CC:DD:EE:01", true, ConnectFailure::None,
                                         "AA:BB:CC:DD:EE:01"},
                    RequiredIdentityCase{"AnotherDevice", {}, "AA:BB:CC:DD:EE:02", false, ConnectFailure::OtherDevice,
                                         "AA:BB:CC:DD:EE:01"},
                    RequiredIdentityCase{"InfoWithoutADeviceId", {"--info-json", "{\"model\": \"Speaker1,1\"}"},
                                         "AA:BB:CC:DD:EE:01", false, ConnectFailure::Unconfirmed, ""},
                    RequiredIdentityCase{"InfoNotAnswered", {"--fault", "info_status_404"}, "AA:BB:CC:DD:EE:01",
                                         false, ConnectFailure::NoAnswer, ""},
                    // Case and separators are no difference between GET /info and multicast DNS.
                    RequiredIdentityCase{"TheOneAskedWrittenAnotherWay",
                                         {"--info-json", "{\"deviceID\": \"aa-bb-cc-dd-ee-01\"}"},
                                         "AA:BB:CC:DD:EE:01", true, ConnectFailure::None, "AA:BB:CC:DD:EE:01", true},
                    RequiredIdentityCase{"HeardHereButInfoNamesAnother", {}, "AA:BB:CC:DD:EE:02", false,
                                         ConnectFailure::IdsDisagree, "AA:BB:CC:DD:EE:01", true},
                    RequiredIdentityCase{"HeardHereAndInfoNamesNone", {"--info-json", "{\"model\": \"Speaker1,1\"}"},
                                         "AA:BB:CC:DD:EE:01", true, ConnectFailure::None, "", true}),
    [](const testing::TestParamInfo<RequiredIdentityCase>& info) { return std::string(info.param.name); });

TEST(ConnectAndPair, SpacesMeanTheDefaultPinAndEveryConnectBindsANewerEpoch) {
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  const ReceiverRecord receiver = emulated_receiver({"127.0.0.1"}, emulator.port());
  ControlSession session;
  std::string first;
  // Three blanks trim to nothing, and nothing means the default PIN 2963. The second connect
  // passes an empty string and must succeed by the same rule.
  ASSERT_TRUE(arm_and_connect(session, receiver, first, "   ")) << first;
  EXPECT_TRUE(contains(first, " transient_pin=2963 ")) << first;
  const uint64_t first_epoch = session.receiver_network_generation;
  std::string second;
  // Connects again with no teardown in between, so the session still holds its first connection.
  // The new one must be bound to a higher generation, or work left over from the old connection
  // could not be told apart.
  ASSERT_TRUE(connect_with_pin(session, receiver, "", second, false)) << second;
  EXPECT_GT(session.receiver_network_generation, first_epoch);
  // The trailing space closes the number: without it, generation 2 would also match a line that
  // says 21.
  EXPECT_TRUE(contains(second, "RC3A_RECEIVER_NETWORK_EPOCH_BOUND: receiver_network_generation=" +
                                   std::to_string(session.receiver_network_generation) + " "))
      << second;
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down));
}

TEST(ConnectAndPair, FailedIpv6ConnectRetriesOverIpv4WithAFreshClient) {
  ReceiverEmulator emulator;  // listens on 127.0.0.1 only: [::1] on its port refuses
  ASSERT_NE(emulator.port(), 0);
  ControlSession session;
  std::string lines;
  // The IPv6 address is listed first and preferred, so the first attempt goes to a port where
  // nothing listens and is refused. The second address then gives the fallback somewhere to go.
  ASSERT_TRUE(arm_and_connect(session, emulated_receiver({"::1", "127.0.0.1"}, emulator.port()), lines, "", true))
      << lines;
  EXPECT_TRUE(contains(lines, "action=retry_ipv4_before_hkp_abort")) << lines;
  EXPECT_TRUE(contains(lines, "IP_FAMILY_RUNTIME_FALLBACK_RESULT: success=true selected_family=ipv4")) << lines;
  // The session's endpoint must have moved to the address that answered, because later request
  // URIs are built from it.
  EXPECT_EQ(session.endpoint->address, "127.0.0.1");
  std::string only_v6;
  ControlSession other;
  // The same refusal with no IPv4 address on record: the fallback has no target, so the connect
  // ends with its own abort reason instead of a retry.
  EXPECT_FALSE(connect_with_pin(other, emulated_receiver({"::1"}, emulator.port()), "", only_v6, true));
  EXPECT_TRUE(contains(only_v6, "action=abort reason=no_ipv4_fallback_endpoint_available")) << only_v6;
  std::string no_retry;
  // A failure without the IPv6 preference, on port 1 where no emulator runs. The fallback is tied
  // to the preference, so not even its log marker may appear.
  EXPECT_FALSE(connect_with_pin(other, emulated_receiver({"127.0.0.1"}, 1), "", no_retry, false));
  EXPECT_FALSE(contains(no_retry, "IP_FAMILY_RUNTIME_FALLBACK")) << no_retry;
}

// Preferring IPv6 where the receiver's IPv6 address refuses: the connection
// falls back to IPv4, and the check before SETUP1 compares against that family,
// so the session streams on the connection it has.
TEST(ConnectAndPair, AnIpv6PreferenceThatFellBackToIpv4StillCompletesSetupRecord) {
  const ShortRtspTimeout timeout;
  ReceiverEmulator emulator;  // listens on 127.0.0.1 only: [::1] on its port refuses
  ASSERT_NE(emulator.port(), 0);
  const ReceiverRecord receiver = emulated_receiver({"::1", "127.0.0.1"}, emulator.port());
  ControlSession session;
  std::string lines;
  ASSERT_TRUE(arm_and_connect(session, receiver, lines, "", true)) << lines;
  ASSERT_TRUE(contains(lines, "IP_FAMILY_RUNTIME_FALLBACK_RESULT: success=true selected_family=ipv4")) << lines;
  StreamContract contract;
  // The preference is passed twice, once to the connect and once in the contract. Left at false
  // here, the contract would agree with the IPv4 connection from the start and the case under test
  // would not arise.
  contract.prefer_ipv6 = true;
  const SetupRecordResult result = setup_record_current_session(session, receiver, contract, lines);
  EXPECT_TRUE(is_setup_record_proof_complete(result)) << lines;
  EXPECT_TRUE(contains(lines, " endpoint_match=true identity_match=true ")) << lines;
  EXPECT_EQ(emulator.wait_events({"\"event\": \"record\""}).size(), 1u);
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down)) << down;
}

// A receiver identity too long for SETUP1's one-byte offsets: SETUP1 is not
// sent, and the line names the identity rather than the cipher.
TEST(SetupRecordRefusal, AnIdentityTooLongForSetup1SendsNothing) {
  const ShortRtspTimeout timeout;
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  ReceiverRecord receiver = emulated_receiver({"127.0.0.1"}, emulator.port());
  // A one-byte offset reaches 255 at most. A string of 240 characters leaves 15 bytes for
  // everything else ahead of the last object, so the offsets cannot fit.
  receiver.device_id = std::string(240, 'A');
  ControlSession session;
  std::string lines;
  ASSERT_TRUE(arm_and_connect(session, receiver, lines)) << lines;
  const SetupRecordResult result = setup_record_current_session(session, receiver, StreamContract{}, lines);
  EXPECT_FALSE(is_setup_record_proof_complete(result));
  EXPECT_TRUE(contains(lines, "M3 RECORD_SETUP_KEY_IV_PRESENT: false SETUP1 body not built; deviceID of 240 "
                              "characters does not fit the SETUP1 property list, SETUP1 refused\n"))
      << lines;
  EXPECT_FALSE(contains(lines, "cipher_direction=")) << lines;
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down)) << down;
  // The refusal happens before anything is encrypted, so the control connection is still usable
  // and TEARDOWN goes out normally. It being the only request read confirms that no part of SETUP1
  // was sent.
  EXPECT_EQ(encrypted_requests_as_read(emulator), std::vector<std::string>{"TEARDOWN *"});
}

// One reaction to a live request, shared by the /feedback and FLUSH suites. phase is the session
// phase expected afterwards, and line_part is text that the request's log must contain. The two
// optional members are read only by the /feedback test, so FLUSH rows leave them out.
struct LiveCase {
  const char* name;
  std::vector<std::string> knobs;
  bool ok;
  SerializerPhase phase;
  const char* line_part;
  std::optional<RtspFailureKind> lost = std::nullopt;  // how the connection's use ended
  bool stop_raised = false;                             // a stop cuts the request's wait
};

// What the network health shadow has counted of /feedback so far.
struct FeedbackTally {
  uint64_t ok;
  uint64_t fail;
  uint64_t streak;
  // The defaulted comparison lets the test compare the three counters at once, and PrintTo below
  // makes a mismatch readable.
  bool operator==(const FeedbackTally&) const = default;
};
// The snapshot takes no session argument: its counters are shared by the process and carry over
// from earlier tests. Callers therefore have to compare against a tally taken beforehand, not
// against fixed numbers.
FeedbackTally feedback_tally() {
  const NetworkShadowCounters c = copy_network_shadow_snapshot().counters;
  return {c.feedback_ok, c.feedback_fail, c.feedback_fail_streak};
}
void PrintTo(const FeedbackTally& t, std::ostream* out) {
  *out << "ok=" << t.ok << " fail=" << t.fail << " streak=" << t.streak;
}

class FeedbackOutcome : public testing::TestWithParam<LiveCase> {};

TEST_P(FeedbackOutcome, SetsPhaseAndProofByHowItEnded) {
  const ShortRtspTimeout timeout;
  ConnectedEmulator run(GetParam().knobs);
  ASSERT_TRUE(start_recording(run)) << run.lines;
  auto& [emulator, receiver, session, lines, connected] = run;
  // Sets a known starting phase, so that the phase checked afterwards can be put down to this one
  // request.
  set_session_phase(session, SerializerPhase::Streaming);
  if (GetParam().stop_raised) session.waits.raise();  // cuts the request once its grace is over
  // Taken just before the request, after setup has finished, so that only this /feedback can
  // account for the difference.
  const FeedbackTally before = feedback_tally();
  std::string live;
  EXPECT_EQ(send_feedback(session, live), GetParam().ok) << live;
  // Takes the stop back before the remaining checks. It is harmless in the rows that raised none.
  session.waits.lower();
  EXPECT_EQ(session.phase, GetParam().phase) << live;
  EXPECT_TRUE(contains(live, GetParam().line_part)) << live;
  // An empty value means the connection can still be used. That is the case after a 404, because a
  // complete answer was read even though it was a refusal.
  EXPECT_EQ(control_connection_loss(session), GetParam().lost) << live;
  // The shadow counts what the receiver did; the stop's own cut is not its doing.
  FeedbackTally expected = before;
  if (GetParam().ok) {
    ++expected.ok;
    expected.streak = 0;
  } else if (!GetParam().stop_raised) {
    ++expected.fail;
    // A lost connection lifts the streak to at least 3 at once, while a plain refusal adds one.
    // From 0, a loss gives max(1, 3) = 3 and a 404 gives 1; from a streak of 4, both give 5.
    expected.streak = GetParam().lost ? std::max<uint64_t>(before.streak + 1, 3) : before.streak + 1;
  }
  EXPECT_EQ(feedback_tally(), expected) << live;
}

// The phase depends on what is left of the connection. A 404 leaves it usable, so the session is
// only Degraded; a close, a reset or a missed answer loses it, so the session is Recovering. The
// stop row combines both: the connection is lost as Closed, but the phase is Degraded and no
// failure is counted.
INSTANTIATE_TEST_SUITE_P(
    Emulator, FeedbackOutcome,
    testing::Values(LiveCase{"ok_204", {"--status", "feedback=204"}, true, SerializerPhase::Streaming,
                             "M6 FEEDBACK_CONTROL_ONLY_OK: true first encrypted /feedback heartbeat OK status=204"},
                    LiveCase{"soft_404", {"--status", "feedback=404"}, false, SerializerPhase::Degraded,
                             "encrypted /feedback failed: 404 generation=1"},
                    LiveCase{"hard_closed", {"--close", "feedback"}, false, SerializerPhase::Recovering,
                             "recv=0 wsa=", RtspFailureKind::Closed},
                    LiveCase{"hard_reset", {"--reset", "feedback"}, false, SerializerPhase::Recovering,
                             "wsa=10054 Connection reset", RtspFailureKind::Reset},
                    // An answer that did not come in time may still come: the connection is gone.
                    LiveCase{"late_read", {"--late", "feedback=3"}, false, SerializerPhase::Recovering,
                             "length read failed for POST cseq=", RtspFailureKind::TimedOut},
                    // The stop's own cut (here of the socket while the request waits for
                    // its answer: the read ends as if the receiver had closed) ends the
                    // connection's use but says nothing about the receiver.
                    LiveCase{"cut_by_a_stop", {"--silent", "feedback"}, false, SerializerPhase::Degraded,
                             "hard_dead=false phase=Degraded", RtspFailureKind::Closed, true}),
    [](const auto& info) { return std::string(info.param.name); });

class FlushOutcome : public testing::TestWithParam<LiveCase> {};

// Unlike /feedback, a FLUSH has no mild failure: a 454 that was read in full leads to Recovering
// just as a missing answer does.
TEST_P(FlushOutcome, AnswersWithItsStatusAndPhase) {
  const ShortRtspTimeout timeout;
  ConnectedEmulator run(GetParam().knobs);
  ASSERT_TRUE(start_recording(run)) << run.lines;
  auto& [emulator, receiver, session, lines, connected] = run;
  std::string live;
  EXPECT_EQ(send_soft_flush_reanchor(session, 0, 256, live), GetParam().ok) << live;
  EXPECT_EQ(session.phase, GetParam().phase);
  EXPECT_TRUE(contains(live, GetParam().line_part)) << live;
  // The error field must be there exactly when the request failed, so a successful line cannot
  // carry a leftover error.
  EXPECT_EQ(contains(live, " err="), !GetParam().ok);
}

// The status tells the two failures apart: 454 is the receiver's own answer, and 0 means that no
// answer was read.
INSTANTIATE_TEST_SUITE_P(
    Emulator, FlushOutcome,
    testing::Values(LiveCase{"ok", {}, true, SerializerPhase::Streaming, "RTSP_SOFT_FLUSH_REANCHOR: ok=true status=200 "},
                    LiveCase{"status_454", {"--status", "flush=454"}, false, SerializerPhase::Recovering,
                             "ok=false status=454 "},
                    LiveCase{"no_answer", {"--close", "flush"}, false, SerializerPhase::Recovering,
                             "ok=false status=0 uri=rtsp://127.0.0.1/"}),
    [](const auto& info) { return std::string(info.param.name); });

// A /feedback answered after its time-out, then a FLUSH the receiver refuses:
// the late 200 must never be read as the FLUSH's answer, and a connection whose
// answer went missing is not used again, not even for TEARDOWN.
TEST(LiveRequests, ALateAnswerIsNeverTakenForTheNextRequestsAnswer) {
  const ShortRtspTimeout timeout;
  // The two knobs make each possible outcome recognisable. Taking the late answer would show the
  // FLUSH as ok with 200, really sending it would show 454, and only a request held back gives
  // status 0.
  ConnectedEmulator run({"--late", "feedback=3", "--status", "flush=454"});
  ASSERT_TRUE(start_recording(run)) << run.lines;
  auto& [emulator, receiver, session, lines, connected] = run;
  std::string live;
  EXPECT_FALSE(send_feedback(session, live));
  EXPECT_TRUE(contains(live, "hard_dead=true")) << live;
  EXPECT_FALSE(send_soft_flush_reanchor(session, 1, 352, live));
  EXPECT_TRUE(contains(live, "RTSP_SOFT_FLUSH_REANCHOR: ok=false status=0 ")) << live;
  EXPECT_TRUE(contains(live, "err=RTSP request not sent: the connection is unusable after: ")) << live;
  // The receiver does send its late answer, on a connection that is still open.
  EXPECT_EQ(emulator.wait_events({"\"event\": \"late_answer_sent\""}).size(), 1u);
  // The late answer is known to have been sent by now, so teardown meets a connection that may
  // have a stale reply waiting. It must still refuse to use it and clean up locally.
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down));
  EXPECT_TRUE(contains(down, "TEARDOWN skipped: RTSP TCP control socket already dead; unusable_after_failed_request: "))
      << down;
  // The receiver's log confirms what the status 0 lines claim: neither request was written to the
  // wire.
  EXPECT_TRUE(emulator.events({"\"method\": \"FLUSH\""}).empty());
  EXPECT_TRUE(emulator.events({"\"method\": \"TEARDOWN\""}).empty());
}

// The emulator is strict where the protocol is: each rule it enforces, broken
// once by a request sent through the real client, is refused with the status a
// receiver gives and recorded as a violation.
struct ViolationCase {
  const char* name;
  std::vector<std::string> knobs;
  bool record_first;  // SETUP1, SETUP2 and RECORD before the request
  // Sends the offending request and returns the answer, or nothing with the error text filled in.
  // It gets the session by reference because some rows alter the client's state first.
  std::function<std::optional<RtspResponse>(ControlSession&, std::string&)> request;
  uint16_t status;
  const char* rule;
};
void PrintTo(const ViolationCase& c, std::ostream* out) { *out << c.name; }

class StrictReceiver : public testing::TestWithParam<ViolationCase> {};

TEST_P(StrictReceiver, RefusesTheRequestAndRecordsTheRule) {
  const ShortRtspTimeout timeout;
  ConnectedEmulator run(GetParam().knobs);
  // Rows that break a rule on order must start before SETUP1, while the others need a recording
  // session, or the order rule would refuse them before the rule under test is reached.
  ASSERT_TRUE(GetParam().record_first ? start_recording(run) : run.connected) << run.lines;
  std::string error;
  const std::optional<RtspResponse> response = GetParam().request(run.session, error);
  // The refusal has to arrive as a readable answer. A closed connection would also stop the
  // request, but would say nothing about the status.
  ASSERT_TRUE(response) << error;
  EXPECT_EQ(response->status, GetParam().status);
  const auto violations = run.emulator.wait_events({"\"event\": \"protocol_violation\""});
  // Exactly one violation also shows that connecting, and setup where it ran, broke no rule of
  // their own.
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(json_text_field(violations[0], "rule"), GetParam().rule) << violations[0];
}

// Sends one request on the session's encrypted client, past the checks of the regular senders, so
// that a request they would not produce can reach the receiver. uri_tail is added to the session
// URI and may be empty. The session must be connected, as the client is dereferenced without a
// test.
std::optional<RtspResponse> send_on(ControlSession& s, const char* method, const std::string& uri_tail,
                                    const char* content_type, std::string_view body, std::string& error) {
  const std::vector<uint8_t> bytes(body.begin(), body.end());
  return send_encrypted_rtsp(*s.client, method, session_request_uri(s.endpoint, s.session_uuid) + uri_tail,
                             content_type, bytes, {}, error);
}

// Builds a SETUP1 whose device id and timing port the caller picks. The same new uuid goes into
// both body and URI, so they agree with each other and only the chosen field can be the reason for
// a refusal.
std::optional<RtspResponse> setup1_with(ControlSession& s, const char* device_id, uint32_t timing_port,
                                        std::string& error) {
  const std::string uuid = make_session_uuid();
  const std::vector<uint8_t> body = write_setup1_bplist(device_id, uuid, timing_port, "NTP");
  return send_encrypted_rtsp(*s.client, "SETUP", "rtsp://127.0.0.1/" + uuid,
                             "application/x-apple-binary-plist", body, {}, error);
}

// Each row is right in all but one point, so the rule name is unambiguous. The two device rows
// show this: one changes only the id and keeps a timing port of 40000, the other keeps the
// emulator's id and sets the port to 0.
INSTANTIATE_TEST_SUITE_P(
    Emulator, StrictReceiver,
    testing::Values(
        ViolationCase{"record_before_setup", {}, false,
                      [](ControlSession& s, std::string& e) { return send_on(s, "RECORD", "", "", "", e); }, 455,
                      "order"},
        ViolationCase{"feedback_before_setup", {}, false,
                      [](ControlSession& s, std::string& e) {
                        return send_on(s, "POST", "/feedback", "application/x-apple-binary-plist", "", e);
                      },
                      455, "order"},
        ViolationCase{"after_teardown", {}, true,
                      [](ControlSession& s, std::string& e) {
                        (void)send_encrypted_rtsp(*s.client, "TEARDOWN", "*", "", {}, {}, e);
                        // The TEARDOWN before this is accepted, so its result is dropped. The
                        // FLUSH after it is well formed and fails only because the session has
                        // ended.
                        return send_on(s, "FLUSH", "", "", "", e);
                      },
                      455, "order"},
        ViolationCase{"another_receivers_device_id", {}, false,
                      [](ControlSession& s, std::string& e) { return setup1_with(s, "AA:BB:CC:DD:EE:02", 40000, e); },
                      400, "setup1_fields"},
        ViolationCase{"no_timing_port", {}, false,
                      [](ControlSession& s, std::string& e) { return setup1_with(s, "AA:BB:CC:DD:EE:01", 0, e); }, 400,
                      "setup1_fields"},
        ViolationCase{"wrong_session", {"--session-id", "C0FFEE"}, true,
                      [](ControlSession& s, std::string& e) {
                        // The knob fixes the id that the receiver hands out, so this replacement
                        // is certain to differ from it.
                        s.client->session_id = "BADBAD";
                        return send_on(s, "FLUSH", "", "", "", e);
                      },
                      454, "session"},
        ViolationCase{"volume_as_plain_text", {}, true,
                      [](ControlSession& s, std::string& e) {
                        // The body has the shape that the regular volume request uses. Only the
                        // content type differs from the text/parameters it is sent with.
                        return send_on(s, "SET_PARAMETER", "", "text/plain", "volume: -3.00\r\n", e);
                      },
                      415, "content_type"},
        ViolationCase{"cseq_going_back", {}, true,
                      [](ControlSession& s, std::string& e) {
                        // SETUP1, SETUP2 and RECORD have already used up the low numbers, so going
                        // back to 2 makes the next request repeat or undercut one the receiver has
                        // seen.
                        s.client->cseq = 2;
                        return send_on(s, "FLUSH", "", "", "", e);
                      },
                      400, "cseq"}),
    [](const auto& info) { return std::string(info.param.name); });

// A session that was never connected has no client, so each sender must notice this before using
// it and say so in its own words: /feedback in the proof text, FLUSH in the log, volume in the
// returned string.
TEST(LiveRequests, WithoutControlKeysNothingIsSent) {
  ControlSession session;
  std::string lines;
  EXPECT_FALSE(send_feedback(session, lines));
  EXPECT_EQ(session.phase, SerializerPhase::Degraded);
  EXPECT_EQ(session.proof.m6_text, "not_sent: encrypted RTSP control cipher is not ready");
  EXPECT_FALSE(send_soft_flush_reanchor(session, 1, 1, lines));
  EXPECT_TRUE(contains(lines, "reason=control_cipher_not_ready action=full_rebuild_required"));
  std::string volume;
  EXPECT_FALSE(send_volume_set_parameter(session, 3.0f, volume));
  EXPECT_EQ(volume, "encrypted RTSP control cipher is not ready; SET_PARAMETER volume skipped");
  // During shutdown a missing cipher is no longer a failure. With m6 already true the call reports
  // success, and it adds its note to the proof text on each call, which is why the note appears
  // twice with " | " between.
  session.shutdown_in_progress.store(true);
  session.proof.m6 = true;
  EXPECT_TRUE(send_feedback(session, lines));
  EXPECT_TRUE(send_feedback(session, lines));
  EXPECT_TRUE(contains(session.proof.m6_text, "feedback_not_retried_after_shutdown=true | zeVAdez "
                                              "feedback_not_retried_after_shutdown=true"));
}

TEST(Teardown, ADeadControlSocketSendsNothing) {
  const ShortRtspTimeout timeout;
  ConnectedEmulator run({"--reset", "feedback"});
  ASSERT_TRUE(start_recording(run)) << run.lines;
  auto& [emulator, receiver, session, lines, connected] = run;
  // The reset during this request is what kills the socket. Teardown has to learn that from the
  // session's state, without trying a write of its own.
  EXPECT_FALSE(send_feedback(session, lines));
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down));
  EXPECT_TRUE(contains(down, "TEARDOWN skipped: RTSP TCP control socket already dead; ")) << down;
  // Local cleanup still runs in full, so the session ends Parked just as it does after a TEARDOWN
  // that was answered.
  EXPECT_TRUE(contains(down, "local_cleanup_only=true")) << down;
  EXPECT_EQ(session.phase, SerializerPhase::Parked);
  EXPECT_TRUE(emulator.events({"\"method\": \"TEARDOWN\""}).empty());
}

// Arming starts a new generation and must not do so while a request of the old one is still
// waiting for its answer.
TEST(SessionConcurrency, ArmWaitsForAFeedbackInFlight) {
  ConnectedEmulator run({"--late", "feedback=1"});
  ASSERT_TRUE(start_recording(run)) << run.lines;
  auto& [emulator, receiver, session, lines, connected] = run;
  std::string feedback_lines;  // written under request_mutex, which arm takes after it
  std::thread heartbeat([&] {
    const ThreadFaultStack fault_stack;
    (void)send_feedback(session, feedback_lines);
  });
  // The receiver holds its answer for a second after it has read the request.
  ASSERT_EQ(emulator.wait_events({"\"event\": \"feedback\""}).size(), 1u);
  std::string arm_lines;
  // By now the receiver has read the request but holds back its answer, so the heartbeat thread is
  // still inside its call. Arming must block here until that call is over.
  arm_session_serializer(session, arm_lines);
  // Checked before the join on purpose. After a join the text would be complete in any case; here
  // it can only be complete if arming really waited. The mutex handed over between the threads
  // also makes this read well defined.
  EXPECT_TRUE(contains(feedback_lines, "M6 FEEDBACK_CONTROL_ONLY_OK: true ")) << feedback_lines;
  heartbeat.join();
  // Generation 1 came from arming the session at the start of the test, so a single further arm
  // makes it 2.
  EXPECT_EQ(session.generation.load(), 2u);
}

TEST(ContractProbe, BaselineThenEveryBufferedRowRefused) {
  ReceiverEmulator emulator({"--refuse-type", "103"});
  ASSERT_NE(emulator.port(), 0);
  ControlSession session;
  std::string lines;
  arm_session_serializer(session, lines);
  StreamContract contract;
  // A value that the probe must not take over: each row brings its own payload type, and the log
  // is checked further down for any trace of 106.
  contract.rtp_payload_type = 106;
  const SetupRecordResult result =
      run_fresh_contract_probe(session, emulated_receiver({"127.0.0.1"}, emulator.port()), contract, lines);
  // The baseline was accepted, but no buffered row was, and the result must speak for the latter:
  // 0 and not the baseline's status.
  EXPECT_EQ(result.record_status, 0);
  size_t tries = 0;
  for (size_t at = lines.find("PROBE_TRY:"); at != std::string::npos; at = lines.find("PROBE_TRY:", at + 1)) ++tries;
  // One baseline of type 96 plus seven buffered rows of type 103. The receiver's side is checked
  // too: seven type 103 requests, and eight connections because each try starts on a new one.
  EXPECT_EQ(tries, 8u);
  EXPECT_TRUE(contains(lines, "PROBE_BASELINE_OK: candidate=type96_realtime_baseline_known_good")) << lines;
  EXPECT_TRUE(contains(lines, "NO_ACCEPTED_TYPE103: type96_baseline_passed=true candidates_tested=8")) << lines;
  EXPECT_FALSE(contains(lines, "rtp_payload_type=106"));
  EXPECT_EQ(emulator.events({"\"event\": \"setup2\"", "\"stream_type\": 103"}).size(), 7u);
  EXPECT_EQ(emulator.events({"\"event\": \"connected\""}).size(), 8u);

  // Each row's SETUP2 stream as the receiver parsed it, in probe order.
  struct Row {
    int type;
    const char* audio_type;  // "" when the key is absent
    bool media_flags;
    int latency_min, latency_max;
  };
  const Row rows[] = {{96, "", false, 1323, 44100},   {103, "", true, 0, 0},        {103, "media", true, 0, 0},
                      {103, "default", true, 0, 0},   {103, "", false, 0, 0},       {103, "media", false, 0, 0},
                      {103, "", true, 1, 44100},      {103, "media", true, 88200, 5292000}};
  const auto setups = emulator.events({"\"event\": \"setup2\""});
  // Has to stop the test on a mismatch, as the loop below uses the same index for both lists.
  ASSERT_EQ(setups.size(), std::size(rows));
  for (size_t i = 0; i < setups.size(); ++i) {
    const Row& row = rows[i];
    const std::string& body = setups[i];
    EXPECT_TRUE(contains(body, "\"stream_type\": " + std::to_string(row.type))) << i << body;
    EXPECT_EQ(json_text_field(body, "audioType"), row.audio_type) << i << body;
    EXPECT_EQ(contains(body, "\"isMedia\": true"), row.media_flags) << i << body;
    EXPECT_EQ(contains(body, "\"supportsDynamicStreamID\": true"), row.media_flags) << i << body;
    // The comma ends the number. Without it, an expected minimum of 1 would also be found in 1323,
    // and 0 would be the only value with nothing to confuse it with.
    EXPECT_TRUE(contains(body, "\"latencyMin\": " + std::to_string(row.latency_min) + ",")) << i << body;
    EXPECT_TRUE(contains(body, "\"latencyMax\": " + std::to_string(row.latency_max) + ",")) << i << body;
  }
}

// The counterpart to the refused run: with nothing refused, the probe must stop at the first
// buffered row and leave that session connected for use.
TEST(ContractProbe, FirstAcceptedBufferedRowStaysLive) {
  ReceiverEmulator emulator;
  ASSERT_NE(emulator.port(), 0);
  ControlSession session;
  std::string lines;
  arm_session_serializer(session, lines);
  const SetupRecordResult result =
      run_fresh_contract_probe(session, emulated_receiver({"127.0.0.1"}, emulator.port()), StreamContract{}, lines);
  EXPECT_EQ(result.record_status, 200);
  EXPECT_TRUE(contains(lines, "PROBE_ACCEPTED: candidate=t103_minimal_no_audioType_flags stream_type=103")) << lines;
  // No trace of a second candidate may appear. Going on after a success would have replaced the
  // connection that was just accepted.
  EXPECT_FALSE(contains(lines, "candidate_index=2"));
  EXPECT_TRUE(session.connected);
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down));
}

// The probe's fresh connects ask for the device the session's own connect
// did: another device that took the receiver's port is never paired with.
TEST(ContractProbe, EveryConnectAsksForTheSessionsDevice) {
  const char* info = "{\"deviceID\": \"%s\", \"model\": \"EmulatedReceiver1,1\"}";
  auto device = [&](const char* id, uint16_t port) {
    char text[160];
    // The two ids used here are 17 characters each, so the filled-in text stays well below the 160
    // bytes. A longer one would be cut off and reach the emulator as broken JSON.
    std::snprintf(text, sizeof text, info, id);
    std::vector<std::string> argv = {"--info-json", text};
    // Port 0 means that no port is asked for and the emulator picks one itself. Only the second
    // emulator names a port, the one the first has just given up.
    if (port != 0) argv.insert(argv.end(), {"--port", std::to_string(port)});
    return argv;
  };
  // Held in an optional so that the first receiver can be ended in the middle of the test; a plain
  // object would keep the port until the test returned.
  std::optional<ReceiverEmulator> first(std::in_place, device("AA:BB:CC:00:00:02", 0));
  const uint16_t port = first->port();
  ASSERT_NE(port, 0);
  const ReceiverRecord receiver = emulated_receiver({"127.0.0.1"}, port);
  ControlSession session;
  std::string lines;
  arm_session_serializer(session, lines);
  // This is the only place where the required id is given. The probe call below does not receive
  // it, so it has to come from what the session remembers of this connect.
  ASSERT_TRUE(connect_with_pin(session, receiver, "", lines, false, {"AA:BB:CC:00:00:02"})) << lines;
  first.reset();
  const ReceiverEmulator other(device("AA:BB:CC:00:00:01", port));
  // Without the same port the probe would find nobody listening and fail for that reason, and the
  // identity check would not be reached.
  ASSERT_EQ(other.port(), port);
  std::string probe;
  const SetupRecordResult result = run_fresh_contract_probe(session, receiver, StreamContract{}, probe);
  EXPECT_EQ(result.record_status, 0);
  EXPECT_EQ(other.events({"\"event\": \"pair_setup_m1\""}).size(), 0u) << probe;
  EXPECT_TRUE(contains(probe, "RECEIVER_IDENTITY_CHECK: required_device_id=AA:BB:CC:00:00:02 "
                              "answered_device_id=AA:BB:CC:00:00:01")) << probe;
  // The session was connected before the probe, so this shows that the refused attempt did not
  // leave the old connection marked as live.
  EXPECT_FALSE(session.connected);
}

}  // namespace

namespace {

// First the gate opens for a real session and its settings are compared with their sources, then
// one condition at a time is broken. Both halves use the same session, so the first also shows
// that the starting point is good.
TEST(RtpStartGate, OpensOnlyOnCompleteProofWithADestination) {
  const ShortRtspTimeout timeout;
  ConnectedEmulator run;
  ASSERT_TRUE(run.connected) << run.lines;
  auto& [emulator, receiver, session, lines, connected] = run;
  const SetupRecordResult result = setup_record_current_session(session, receiver, StreamContract{}, lines);
  ASSERT_TRUE(is_setup_record_proof_complete(result)) << lines;

  std::string gate;
  std::optional<RtpStartSettings> settings = open_rtp_start_gate(session, result, gate);
  ASSERT_TRUE(settings) << gate;
  EXPECT_EQ(settings->data.data_address, "127.0.0.1");
  EXPECT_EQ(settings->data.data_port, result.data_port);
  // The sender must begin at the sequence and timestamp that RECORD announced, or the receiver
  // would wait for a position that does not come.
  EXPECT_EQ(settings->data.epoch.sequence, result.first_rtp_seq);
  EXPECT_EQ(settings->data.epoch.timestamp, result.first_rtp_timestamp);
  EXPECT_EQ(settings->data.epoch.source_text, "RECORD accepted epoch");
  EXPECT_EQ(settings->data.stream_key, session.stream_key);
  EXPECT_EQ(settings->data.frames_per_packet, 352);
  EXPECT_EQ(settings->control.control_port, result.control_port);
  EXPECT_EQ(settings->control.control_socket, session.control_socket);

  // spoil gets both the result and the session, because the gate reads its conditions from both.
  // Each entry changes just one of them.
  struct Refusal {
    const char* name;
    std::function<void(SetupRecordResult&, ControlSession&)> spoil;
    const char* text;
  };
  const Refusal refusals[] = {
      {"record 204", [](auto& r, auto&) { r.record_status = 204; }, "fsm=runtime_start_gate:record_status_not_200"},
      {"no data port", [](auto& r, auto&) { r.data_port = 0; }, "fsm=runtime_start_gate:dataPort_missing_or_zero"},
      {"no destination", [](auto&, auto& s) { s.transport.destination_address.clear(); },
       "RTP START BLOCKED: missing RTP destination IP."},
      {"no first time-sync", [](auto&, auto& s) { update_session_proof(s, [](auto& p) { p.m4 = false; }); },
       "fsm=runtime_start_gate:first_PT84_not_sent"},
  };
  // Each refusal spoils one thing of a session that the gate opens for, and
  // leaves it whole again for the next: the gate must name that one thing.
  const std::string destination = session.transport.destination_address;
  const TransportChainProof proof = snapshot_transport_chain_proof(session);
  for (const Refusal& refusal : refusals) {
    // Starts from a fresh result and fills in only the status and the data port. That the gate
    // opens for it shows that these two, together with the session's own state, are enough.
    SetupRecordResult spoiled = setup_record_result_for(StreamContract{});
    spoiled.record_status = result.record_status;
    spoiled.data_port = result.data_port;
    std::string opened;
    // The control step: if the gate were already closed here, the refusal below would prove
    // nothing, and a restore missed in the previous round would go unnoticed.
    ASSERT_TRUE(open_rtp_start_gate(session, spoiled, opened)) << refusal.name << opened;
    refusal.spoil(spoiled, session);
    std::string refused;
    EXPECT_FALSE(open_rtp_start_gate(session, spoiled, refused)) << refusal.name;
    EXPECT_TRUE(contains(refused, refusal.text)) << refusal.name << refused;
    // Both parts are put back whichever one was spoiled, so the entries do not depend on their
    // order. The result needs no repair, as the next round builds a new one.
    session.transport.destination_address = destination;
    update_session_proof(session, [&](TransportChainProof& p) { p = proof; });
  }
  std::string down;
  EXPECT_TRUE(teardown_and_disconnect(session, down));
}

}  // namespace
