// The control channel against the receiver emulator (an independent Python
// implementation): connect, GET /info, pair-setup, encrypted SETUPs, and every
// fault knob of the emulator with the failure text it must produce.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control/pair_setup.h"
#include "control/receiver_info.h"
#include "control/rtsp_connect.h"
#include "control/rtsp_exchange.h"
#include "control/setup_plist.h"
#include "core/text.h"
#include "support/receiver_emulator_process.h"
#include "support/test_support.h"
#include "support/text_lines.h"

namespace {

// Takes the length from the span, so zero bytes inside binary bodies are kept and do not end the
// text.
std::string text_of(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// An address that gives no endpoint ends here as false, before the socket is touched and without a
// transcript line from the connect.
bool connect_to(HkpClient& client, uint16_t port, std::string& transcript) {
  const auto endpoint = make_endpoint("127.0.0.1", port, "");
  return endpoint && connect_rtsp_socket(client, *endpoint, transcript);
}

// GET /info and pair-setup as the control session runs them.
bool bootstrap(HkpClient& client, uint16_t port, std::string& transcript, const char* pin = "") {
  // The result of GET /info is dropped on purpose, since pairing may go on without it. The request
  // still takes cseq 1, which puts M1 at 2, M3 at 3 and the first encrypted request at 4; expected
  // texts below rely on these numbers.
  if (!connect_to(client, port, transcript)) return false;
  (void)request_info(client, transcript);
  // An empty pin makes the pairing use the default 2963, as the transcript test shows.
  return run_transient_pair_setup(client, pin, transcript);
}

// Needs a finished pairing, because the request goes out through the installed cipher; without one
// it returns no value and puts the reason in error. Each call makes a new session UUID, so the
// body differs from run to run and tests don't compare it with fixed bytes.
std::optional<RtspResponse> send_setup1(HkpClient& client, std::string& error) {
  ReceiverRecord receiver;
  receiver.device_id = "AA:BB:CC:DD:EE:01";
  return send_encrypted_rtsp(client, "SETUP", "rtsp://127.0.0.1/1", "application/x-apple-binary-plist",
                             build_setup1_body(receiver, make_session_uuid(), 50000), {}, error);
}

// The parameter is handed to the emulator's --delivery switch. The expectations are the same for
// each value, so the outcome must not depend on how the emulator hands over its bytes.
class EmulatorDelivery : public testing::TestWithParam<const char*> {};

TEST_P(EmulatorDelivery, PairsAndExchangesEncryptedSetups) {
  ReceiverEmulator emulator({"--delivery", GetParam()});
  ASSERT_NE(emulator.port(), 0);
  HkpClient client;
  std::string transcript;
  // Fatal on failure, because the checks after it read keys, counters and events that exist only
  // after a complete pairing.
  ASSERT_TRUE(bootstrap(client, emulator.port(), transcript)) << transcript << client.bootstrap.last_error;

  // GET /info went out as the exact bytes our writer made, and its body reads.
  const auto info_request = emulator.wait_events({"\"event\": \"request\"", "\"uri\": \"/info\""});
  ASSERT_EQ(info_request.size(), 1u);
  EXPECT_EQ(text_of(json_hex_field(info_request[0], "raw_hex")),
            build_rtsp_request_head(client, "GET", "/info", 1, "application/x-apple-binary-plist", 0, {}) + "\r\n");
  ReceiverInfo info;
  std::string error;
  EXPECT_TRUE(parse_info_response(client.info_body, info, error)) << error;
  EXPECT_EQ(info.device_id, "AA:BB:CC:DD:EE:01");
  // The features are kept as decimal text, so the expected number is turned into decimal before
  // the comparison.
  EXPECT_EQ(info.features, std::to_string(0x1C340405F8A00ull));

  // M1 exact; the Python server verified our SRP proof; keys equal its HKDF output.
  const auto m1 = emulator.wait_events({"\"index\": 2", "/pair-setup"});
  ASSERT_EQ(m1.size(), 1u);
  EXPECT_EQ(text_of(json_hex_field(m1[0], "raw_hex")),
            build_rtsp_request_head(client, "POST", "/pair-setup", 2, "application/octet-stream", 12,
                                    {{"X-Apple-HKP", "4"}}) +
                "\r\n" + text_of(build_pair_setup_m1()));
  const auto m3 = emulator.wait_events({"\"event\": \"pair_setup_m3\""});
  ASSERT_EQ(m3.size(), 1u);
  EXPECT_NE(m3[0].find("\"client_proof_ok\": true"), std::string::npos);
  const auto session_key = json_hex_field(m3[0], "session_key_hex");
  // The emulator logs the session key it worked out on its own side, so equality shows that both
  // ends reached the same secret and not just that the proofs were accepted.
  EXPECT_EQ(std::vector<uint8_t>(client.session_key.begin(), client.session_key.end()), session_key);
  // The bootstrap record, unlike the client itself, is checked for a fingerprint of the key in
  // place of the key.
  EXPECT_EQ(client.bootstrap.session_key_hash_only, fnv1a64_hex(session_key));
  const auto keys = emulator.wait_events({"\"event\": \"control_keys\""});
  ASSERT_EQ(keys.size(), 1u);
  // The emulator names its keys from the sender's point of view, so write is compared with write
  // and read with read, without crossing them over.
  EXPECT_EQ(hex_dump_text(client.cipher.write_key), json_text_field(keys[0], "sender_write_key_hex"));
  EXPECT_EQ(hex_dump_text(client.cipher.read_key), json_text_field(keys[0], "sender_read_key_hex"));
  EXPECT_EQ(transcript.find(hex_dump_text(client.session_key)), std::string::npos) << "the key is never written";

  // Encrypted SETUP1 and SETUP2, each one frame with its counter.
  const auto setup1 = send_setup1(client, error);
  ASSERT_TRUE(setup1) << error;
  uint16_t event_port = 0;
  EXPECT_TRUE(parse_setup1_response(setup1->body, event_port, error)) << error;
  EXPECT_NE(event_port, 0);  // the emulator's own event listener
  StreamContract contract;
  // One repeated byte makes the key easy to find in the request, and any eight bytes in a row from
  // it look the same, which the search for leftovers below makes use of.
  const std::vector<uint8_t> stream_key(32, 0x42);
  // The stream key goes in twice: inside the body, which the receiver gets, and as the last
  // argument, which tells the sender what to replace in the copy of the request it keeps.
  const auto setup2 =
      send_encrypted_rtsp(client, "SETUP", "rtsp://127.0.0.1/1", "application/x-apple-binary-plist",
                          build_setup2_body(contract, 6001, 9, stream_key), {{"Session", "1"}}, error, stream_key);
  ASSERT_TRUE(setup2) << error;
  Setup2Reply reply;
  EXPECT_TRUE(parse_setup2_response(setup2->body, reply, error)) << error;
  EXPECT_NE(reply.data_port, 0);
  EXPECT_NE(reply.control_port, 0);
  EXPECT_NE(reply.data_port, reply.control_port);
  const auto frames = emulator.wait_events({"\"phase\": \"encrypted\""}, 2);
  ASSERT_EQ(frames.size(), 2u);
  // Counting starts at 0 with SETUP1, since the info and pair-setup requests before it went out in
  // plain text and used no frame counter.
  EXPECT_NE(frames[0].find("\"frame_counter\": 0"), std::string::npos);
  EXPECT_NE(frames[1].find("\"frame_counter\": 1"), std::string::npos);
  // The receiver got the key; the kept copy of the request has its fingerprint
  // where the key stood and no trace of the key itself.
  std::string sent = text_of(json_hex_field(frames[1], "raw_hex"));
  const std::string key_text = text_of(stream_key);
  const size_t key_at = sent.find(key_text);
  ASSERT_NE(key_at, std::string::npos);
  const std::string kept = text_of(client.last_request_bytes);
  // Eight bytes are enough: as the key is 32 equal bytes, a leftover piece of that length from any
  // part of it would match.
  EXPECT_EQ(kept.find(key_text.substr(0, 8)), std::string::npos);
  // Apart from the replaced key the kept copy must equal the sent request byte for byte. replace()
  // changes sent itself, so it no longer holds the sent bytes after this line.
  EXPECT_EQ(kept, sent.replace(key_at, key_text.size(), fnv1a64_hex(stream_key)));
  EXPECT_EQ(json_hex_field(frames[1], "frame_hex"), client.cipher.last_frame);
  // Two requests went out and two replies came in, each in a single frame.
  EXPECT_EQ(client.cipher.write_counter, 2u);
  EXPECT_EQ(client.cipher.read_counter, 2u);
  // The number for the next request: GET /info took 1, M1 and M3 took 2 and 3, and the two SETUPs
  // took 4 and 5.
  EXPECT_EQ(client.cseq, 6);
}

INSTANTIATE_TEST_SUITE_P(Deliveries, EmulatorDelivery, testing::Values("whole", "bytewise", "split"));

TEST(EmulatorSession, TranscriptLinesOfAPairing) {
  ReceiverEmulator emulator;
  HkpClient client;
  std::string transcript;
  ASSERT_TRUE(bootstrap(client, emulator.port(), transcript));
  // Each text is searched on its own, so the order of the lines is not checked. Texts that stop at
  // a colon or an equals sign leave out what changes between runs, such as the port or the key
  // hash. The body lengths add up with two bytes of type and length per item and values cut at
  // 255: M3 is 3 for the state, 384 + 4 for the public key and 64 + 2 for the proof, together 457.
  for (const char* expected :
       {"RTSP 01 CONNECT_OK: real TCP RAOP ipv4 control socket connected to 127.0.0.1:",
        "zeVAdez RTSP_TCP_KEEPALIVE_ENABLED: ", "HKP 03 GET_INFO_OK: status=200 body_len=",
        " content_type=application/x-apple-binary-plist\n",
        "HKP 04 M1_WIRE_SHAPE_TRANSIENT_FLAGS: method=POST uri=/pair-setup content_type=application/octet-stream "
        "header=X-Apple-HKP:4 pin=2963 body_len=12 body_hex=000100060101130410000000 "
        "expected_body_hex=000100060101130410000000\n",
        "HKP 04 PAIR_SETUP_M1_M2_OK: pin=2963 hkp=4 m1_body_len=12 status=200 m2_body_len=409 m2_state=2 salt_len=16 "
        "server_public_key_len=384\n",
        "HKP 05 PAIR_SETUP_M3_TX: pin=2963 hkp=4 client_public_key_len=384 client_proof_len=64 body_len=457\n",
        "HKP 06 PAIR_SETUP_M4_OK: pin=2963 hkp=4 m4_body_len=69 server_proof_len=64 session_key_hash_only=",
        "HKP 07 READY_FOR_ENCRYPTED_RTSP: PIN 2963 transient SRP M1/M2/M3/M4 completed;",
        "HKP 09 CONTROL_CIPHER_INSTALLED: Kpp HKDF-SHA512 + ChaCha20-Poly1305 RTSP frame codec is active "
        "direction=normal_write_read tarn_label_order=true\n"})
    EXPECT_NE(transcript.find(expected), std::string::npos) << expected << "\n" << transcript;
  const auto& proof = client.bootstrap;
  EXPECT_TRUE(proof.tcp_connected && proof.get_info_attempted && proof.get_info_ok && proof.m1_sent &&
              proof.m2_received && proof.m3_sent && proof.m4_received && proof.control_cipher_installed);
  // The PIN is recorded as digits only because it is the default; a malformed one is recorded as
  // "non_default", as a later test checks.
  EXPECT_EQ(proof.pin, "2963");
  EXPECT_TRUE(proof.last_error.empty());
}

// works is true exactly where the direction the client takes from its variable is the one the
// emulator was started with.
struct DirectionCase {
  const char* name;
  const char* client_env;  // ZEVADEZ_RTSP_CIPHER_DIRECTION, nullptr: unset
  const char* emulator;
  bool works;
};
// Gives GoogleTest a readable name for failure messages; without it the struct would be printed as
// raw bytes.
void PrintTo(const DirectionCase& c, std::ostream* os) { *os << c.name; }

class CipherDirection : public testing::TestWithParam<DirectionCase> {};

TEST_P(CipherDirection, BothEndsMustAgree) {
  const auto& c = GetParam();
  ReceiverEmulator emulator({"--cipher-direction", c.emulator});
  // Set before the client pairs, because the cipher is installed at the end of the pairing. The
  // guard stays in scope until the SETUP has been tried.
  duv_test::ScopedEnv env("ZEVADEZ_RTSP_CIPHER_DIRECTION", c.client_env);
  HkpClient client;
  std::string transcript;
  // Pairing succeeds even when the directions differ, since its messages are not encrypted with
  // the control keys. The difference only shows at the first encrypted request.
  ASSERT_TRUE(bootstrap(client, emulator.port(), transcript)) << client.bootstrap.last_error;
  std::string error;
  EXPECT_EQ(send_setup1(client, error).has_value(), c.works) << error;
  if (!c.works) {
    // With unlike keys the emulator cannot decrypt the SETUP and sends no reply, so the client
    // gets 0 of the two length bytes. The socket error number after "wsa=" is left open, and rfind
    // with position 0 compares only the start of the text.
    EXPECT_EQ(error.rfind("encrypted RTSP frame length read failed for SETUP cseq=4 recv=0 wsa=", 0), 0u) << error;
    EXPECT_EQ(emulator.wait_events({"\"event\": \"decrypt_failed\""}).size(), 1u);
  }
}

// The capitals in "SWAPPED" and "Reverse" show that letter case is ignored. Blanks are not
// trimmed: "swap " counts as the normal direction and therefore fails against a swapped emulator.
INSTANTIATE_TEST_SUITE_P(Directions, CipherDirection,
                         testing::Values(DirectionCase{"Normal", nullptr, "normal", true},
                                         DirectionCase{"SwappedCapitals", "SWAPPED", "swapped", true},
                                         DirectionCase{"ReverseCapitalFirst", "Reverse", "swapped", true},
                                         DirectionCase{"SwapWithBlankIsNormal", "swap ", "swapped", false},
                                         DirectionCase{"OnlyClientSwapped", "swap", "normal", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Listed in the order in which failure_at reaches them; the stage decides where it stops and which
// failure text it returns.
enum class Stage { Info, Pairing, Encrypted };

// Only the start of the failure text is given, because the rest can hold values such as a socket
// error number. A case that leaves out the last member expects the connection not to be marked as
// unusable.
struct FaultCase {
  const char* fault;
  Stage stage;
  std::string error_prefix;
  // How the connection's use ended; none when the exchange itself went through.
  std::optional<RtspFailureKind> lost = std::nullopt;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.fault; }

class EmulatorFault : public testing::TestWithParam<FaultCase> {};

// Runs the bootstrap up to the faulty stage and returns that stage's failure text.
std::string failure_at(const FaultCase& c, HkpClient& client, uint16_t port) {
  std::string transcript;
  // EXPECT and not ASSERT, as the function returns a string and a fatal check would need a void
  // one.
  EXPECT_TRUE(connect_to(client, port, transcript));
  // Checked only for the Info stage. In the later stages a failed info request does not stop the
  // run, just as in bootstrap.
  const bool info_ok = request_info(client, transcript);
  if (c.stage == Stage::Info) {
    EXPECT_FALSE(info_ok);
    return client.bootstrap.last_error;
  }
  const bool paired = run_transient_pair_setup(client, "", transcript);
  if (c.stage == Stage::Pairing) {
    EXPECT_FALSE(paired);
    // A pairing that breaks off must leave neither a cipher nor a key behind, or a later send
    // could go out under a secret the receiver never proved to share.
    EXPECT_FALSE(is_control_cipher_installed(client));
    EXPECT_TRUE(client.session_key.empty()) << "an unproven key is never kept";
    return client.bootstrap.last_error;
  }
  EXPECT_TRUE(paired) << client.bootstrap.last_error;
  std::string error;
  EXPECT_FALSE(send_setup1(client, error));
  // In this stage the text comes from the send call's own error argument, while the two earlier
  // stages read it from the bootstrap record.
  return error;
}

TEST_P(EmulatorFault, FailsWithAClearText) {
  ReceiverEmulator emulator({"--fault", GetParam().fault});
  ASSERT_NE(emulator.port(), 0);
  HkpClient client;
  const std::string error = failure_at(GetParam(), client, emulator.port());
  EXPECT_EQ(error.rfind(GetParam().error_prefix, 0), 0u) << error;
  // Checks the connection's state apart from the text: a failed pairing with complete replies must
  // leave it unmarked, while broken framing or a lost connection must mark it.
  EXPECT_EQ(client.unusable_kind, GetParam().lost) << error;
}

// Protocol stands where a reply's length, header or frame is unusable, so the reader can't tell
// where the next reply starts. Closed stands where the bytes stop early: in the last case one of
// the two length bytes arrives, hence recv=1. The four pairing faults come in complete replies
// with wrong content and expect no mark. cseq=4 follows from GET, M1 and M3 before it.
INSTANTIATE_TEST_SUITE_P(
    Faults, EmulatorFault,
    testing::Values(FaultCase{"content_length_text", Stage::Info, "RTSP Content-Length is not a number for GET cseq=1",
                              RtspFailureKind::Protocol},
                    FaultCase{"content_length_negative", Stage::Info, "RTSP Content-Length is negative for GET cseq=1",
                              RtspFailureKind::Protocol},
                    FaultCase{"content_length_huge", Stage::Info,
                              "RTSP Content-Length too large; limit=1048576 for GET cseq=1", RtspFailureKind::Protocol},
                    FaultCase{"header_oversized", Stage::Info, "oversized RTSP header", RtspFailureKind::Protocol},
                    FaultCase{"close_mid_body", Stage::Info, "RTSP read body failed for GET cseq=1 recv=0 wsa=",
                              RtspFailureKind::Closed},
                    FaultCase{"m2_status_470", Stage::Pairing, "pair-setup M1/M2 status=470"},
                    FaultCase{"m2_wrong_state", Stage::Pairing, "M2 lacks state=2/salt/server public key"},
                    FaultCase{"m4_no_proof", Stage::Pairing, "HKP pair-setup M4 server proof missing"},
                    FaultCase{"m4_bad_proof", Stage::Pairing, "HKP pair-setup M4 server proof mismatch"},
                    FaultCase{"frame_bad_tag", Stage::Encrypted, "ChaCha20-Poly1305 encrypted RTSP decrypt failed",
                              RtspFailureKind::Protocol},
                    FaultCase{"frame_body_short", Stage::Encrypted,
                              "encrypted RTSP response body longer than its frame: content_length=",
                              RtspFailureKind::Protocol},
                    FaultCase{"frame_close_after_one_byte", Stage::Encrypted,
                              "encrypted RTSP frame length read failed for SETUP cseq=4 recv=1 wsa=",
                              RtspFailureKind::Closed}),
    [](const auto& info) { return std::string(info.param.fault); });

TEST(EmulatorSession, PairsOverIpv6Loopback) {
  ReceiverEmulator emulator({"--host", "::1"});
  ASSERT_NE(emulator.port(), 0);
  const auto endpoint = make_endpoint("::1", emulator.port(), "");
  ASSERT_TRUE(endpoint);
  HkpClient client;
  std::string transcript;
  ASSERT_TRUE(connect_rtsp_socket(client, *endpoint, transcript)) << transcript;
  // The log line puts brackets around the IPv6 address to set it off from the port, while
  // client.host below keeps the bare address.
  EXPECT_NE(transcript.find("RTSP 01 CONNECT_OK: real TCP RAOP ipv6 control socket connected to [::1]:" +
                            std::to_string(emulator.port()) + "\n"),
            std::string::npos)
      << transcript;
  EXPECT_EQ(client.host, "::1");
  // Pairs without asking for /info first, which shows that the pairing does not need anything from
  // that reply.
  EXPECT_TRUE(run_transient_pair_setup(client, "", transcript)) << client.bootstrap.last_error;
  std::string error;
  EXPECT_TRUE(send_setup1(client, error)) << error;
}

TEST(EmulatorSession, InfoWarningsLeavePairingPossible) {
  for (const char* fault : {"info_status_404", "info_empty_body"}) {
    ReceiverEmulator emulator({"--fault", fault});
    HkpClient client;
    std::string transcript;
    ASSERT_TRUE(bootstrap(client, emulator.port(), transcript)) << fault << client.bootstrap.last_error;
    const bool not_found = std::string(fault) == "info_status_404";
    EXPECT_NE(transcript.find(not_found ? "HKP 03 GET_INFO_WARN: status=404 body_len=0"
                                        : "HKP 03 GET_INFO_OK: status=200 body_len=0"),
              std::string::npos)
        << transcript;
    // The flag tells how the exchange went and not whether the body is usable: an empty body with
    // status 200 counts as ok, yet parsing it fails below just as it does after the 404.
    EXPECT_EQ(client.bootstrap.get_info_ok, !not_found);
    ReceiverInfo info;
    std::string error;
    EXPECT_FALSE(parse_info_response(client.info_body, info, error));
    EXPECT_EQ(error, "libplist failed to parse binary plist; body_len=0");
  }
}

TEST(EmulatorSession, TrailingBytesAfterTheInfoBodyAreDropped) {
  // Makes the emulator send four more bytes after the body that its Content-Length covers.
  ReceiverEmulator emulator({"--trailing-hex", "52545350"});
  HkpClient client;
  std::string transcript;
  ASSERT_TRUE(connect_to(client, emulator.port(), transcript));
  ASSERT_TRUE(request_info(client, transcript));
  ReceiverInfo info;
  std::string error;
  // A binary plist is read from the trailer at its end, so extra bytes left at the end of the body
  // would make this parse fail.
  EXPECT_TRUE(parse_info_response(client.info_body, info, error)) << error;
}

TEST(EmulatorSession, PinsTheReceiverDoesNotShareOrThatAreMalformed) {
  ReceiverEmulator emulator;
  HkpClient wrong;
  std::string transcript;
  // "1234" is well formed, so it passes the client's own check and is only turned down by the
  // receiver, after the proof in M3.
  EXPECT_FALSE(bootstrap(wrong, emulator.port(), transcript, "1234"));
  // The receiver's error item says why there is no proof: it refused the PIN.
  EXPECT_EQ(wrong.bootstrap.last_error, "the receiver refused the PIN (pair-setup error 2)");
  EXPECT_EQ(wrong.bootstrap.failure, ConnectFailure::PinRefused);
  EXPECT_NE(transcript.find("HKP 06 PAIR_SETUP_M4_SERVER_PROOF_MISSING: server_proof_len=0 receiver_error=2"),
            std::string::npos)
      << transcript;
  EXPECT_EQ(emulator.wait_events({"\"client_proof_ok\": false"}).size(), 1u);
  // One with a letter, one too short and one too long. The same emulator takes these further
  // connections after the refused pairing.
  for (const char* pin : {"12a4", "296", "29630"}) {
    HkpClient client;
    std::string lines;
    // Connects without GET /info, so that a cseq still at 1 proves that the PIN was turned down
    // before a request was made.
    ASSERT_TRUE(connect_to(client, emulator.port(), lines));
    EXPECT_FALSE(run_transient_pair_setup(client, pin, lines));
    EXPECT_EQ(client.bootstrap.last_error, "invalid transient PIN; expected four ASCII digits, normally 2963");
    EXPECT_EQ(client.bootstrap.pin, "non_default");  // nothing derived from a PIN other than the default
    EXPECT_FALSE(client.bootstrap.m1_sent);
    EXPECT_EQ(client.cseq, 1) << "nothing was sent";
  }
}

// A receiver that answers M3 with an error item instead of its proof: only
// the authentication error says the PIN did not match; the others (busy, a
// back-off, too many attempts, ...) say "not now" and leave a retry worth making.
TEST(EmulatorSession, OnlyTheAuthenticationErrorInM4IsARefusedPin) {
  struct Case {
    int value;
    ConnectFailure failure;
  };
  const Case cases[] = {
      {1, ConnectFailure::PairingFailed},  // unknown
      {2, ConnectFailure::PinRefused},     // authentication
      {3, ConnectFailure::PairingFailed},  // back-off
      {4, ConnectFailure::PairingFailed},  // too many peers
      {5, ConnectFailure::PairingFailed},  // too many attempts
      {6, ConnectFailure::PairingFailed},  // unavailable
      {7, ConnectFailure::PairingFailed},  // busy
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string value = std::to_string(c.value);
    ReceiverEmulator emulator({"--m4-error", value});
    ASSERT_NE(emulator.port(), 0);
    HkpClient client;
    std::string transcript;
    EXPECT_FALSE(bootstrap(client, emulator.port(), transcript));
    // The failure kind, the wording and the pin_refused flag in the log must agree, so the
    // expected texts are built from this one value.
    const bool pin = c.failure == ConnectFailure::PinRefused;
    EXPECT_EQ(client.bootstrap.failure, c.failure);
    EXPECT_EQ(client.bootstrap.last_error,
              std::string(pin ? "the receiver refused the PIN" : "the receiver did not complete pairing") +
                  " (pair-setup error " + value + ")");
    EXPECT_NE(transcript.find("HKP 06 PAIR_SETUP_M4_SERVER_PROOF_MISSING: server_proof_len=0 receiver_error=" +
                              value + " pin_refused=" + (pin ? "true" : "false")),
              std::string::npos)
        << transcript;
    // The receiver's proof is missing in each of these cases, so the keys must not be put to use,
    // whatever the error number says.
    EXPECT_FALSE(is_control_cipher_installed(client));
    EXPECT_EQ(emulator.wait_events({"\"event\": \"pair_setup_m4_error\""}).size(), 1u);
  }
}

// A receiver that answers M1 with an error item instead of its salt and key
// (where busy and too-many-attempts answers usually come): the error and its
// number are read, logged and kept; none of them is a refused PIN, as no
// proof was sent yet.
TEST(EmulatorSession, AnErrorItemInM2IsReadWithItsNumber) {
  // 2 is in the list on purpose: the number that means a refused PIN in M4 must still give
  // PairingFailed here.
  for (const int value : {2, 3, 5, 6, 7}) {
    SCOPED_TRACE(value);
    const std::string number = std::to_string(value);
    ReceiverEmulator emulator({"--m2-error", number});
    ASSERT_NE(emulator.port(), 0);
    HkpClient client;
    std::string transcript;
    EXPECT_FALSE(bootstrap(client, emulator.port(), transcript));
    EXPECT_EQ(client.bootstrap.last_error, "the receiver did not complete pairing (pair-setup error " + number + ")");
    EXPECT_EQ(client.bootstrap.failure, ConnectFailure::PairingFailed);
    EXPECT_EQ(client.bootstrap.receiver_error, value);
    // Stays false although a reply came, because a reply without salt and public key does not
    // count as an M2. The pairing stops there, so M3 is not sent either.
    EXPECT_FALSE(client.bootstrap.m2_received);
    EXPECT_FALSE(client.bootstrap.m3_sent);
    // The line says OK because status and state are right; the zero lengths show what is missing.
    // The 6 bytes are the state item and the error item, each with type, length and one byte of
    // value.
    EXPECT_TRUE(duv_test::contains(transcript, "HKP 04 PAIR_SETUP_M1_M2_OK: pin=2963 hkp=4 m1_body_len=12 status=200 "
                                     "m2_body_len=6 m2_state=2 salt_len=0 server_public_key_len=0\n"))
        << transcript;
    EXPECT_TRUE(duv_test::contains(transcript,
                         "HKP 04 PAIR_SETUP_M2_RECEIVER_ERROR: receiver_error=" + number + " pin_refused=false\n"))
        << transcript;
    EXPECT_EQ(emulator.wait_events({"\"event\": \"pair_setup_m2_error\""}).size(), 1u);
  }
}

TEST(EmulatorSession, SessionIdFromSetup1GoesIntoLaterHeads) {
  ReceiverEmulator emulator({"--session-id", "5EC7"});
  HkpClient client;
  std::string transcript;
  ASSERT_TRUE(bootstrap(client, emulator.port(), transcript));
  std::string error;
  ASSERT_TRUE(send_setup1(client, error)) << error;
  EXPECT_EQ(client.session_id, "5EC7");
  // The list of extra headers is empty, so the Session header the emulator logs can only come from
  // the id the client kept from SETUP1.
  ASSERT_TRUE(send_encrypted_rtsp(client, "RECORD", "rtsp://127.0.0.1/1", "", {}, {}, error)) << error;
  EXPECT_EQ(emulator.wait_events({"\"method\": \"RECORD\"", "[\"Session\", \"5EC7\"]"}).size(), 1u);
}

TEST(EmulatorSession, EncryptedSendRefusedBeforePairing) {
  ReceiverEmulator emulator;
  HkpClient client;
  std::string transcript;
  // Connected but not paired, so the missing cipher is the only reason left for the refusal.
  ASSERT_TRUE(connect_to(client, emulator.port(), transcript));
  std::string error;
  EXPECT_FALSE(send_encrypted_rtsp(client, "SETUP", "rtsp://x/1", "", {}, {}, error));
  EXPECT_EQ(error, "send_encrypted_rtsp called before HKP control cipher install");
  // The refusal comes before a sequence number is taken, so the first real request would still be
  // number 1.
  EXPECT_EQ(client.cseq, 1);
}

}  // namespace
