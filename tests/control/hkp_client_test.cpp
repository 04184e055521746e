// The client record, its random identifiers, its pairing proof line and the
// TCP connect of the control connection (loopback only).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "control/hkp_client.h"
#include "control/rtsp_connect.h"
#include "control/rtsp_exchange.h"
#include "support/line_check.h"
#include "platform/socket_api.h"
#include "support/test_support.h"

namespace {

// Eight clients are made so that randomness shows: the set at the end must hold more than one
// device id. The sizes fit six hex pairs joined by five colons (12 + 5 = 17) and the same six
// bytes' worth of digits without colons (12).
TEST(HkpClient, FreshIdentifiersAndEmptyState) {
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    const auto client = make_hkp_client();
    EXPECT_EQ(client->device_id.size(), 17u);
    EXPECT_EQ(client->dacp_id.size(), 12u);
    // Digits and A to F pass, a to f do not. The cast matters because isxdigit is undefined for a
    // negative char.
    for (char c : client->dacp_id) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c));
    EXPECT_EQ(client->cseq, 1);
    EXPECT_EQ(client->sock, kInvalidSocket);
    EXPECT_FALSE(is_control_cipher_installed(*client));
    EXPECT_EQ(client->bootstrap.pin, kDefaultTransientPin);
    ids.insert(client->device_id);
  }
  EXPECT_GT(ids.size(), 1u);
}

// Groups of 8-4-4-4-12 digits with four dashes give 36 characters, so index 14 opens the third
// group (the version) and index 19 the fourth (the variant). The variant digit may be one of four
// values, so a single sample could pass by luck; 32 samples make that very unlikely.
TEST(HkpClient, SessionUuidIsVersionFourVariantOne) {
  for (int i = 0; i < 32; ++i) {
    const std::string uuid = make_session_uuid();
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;
    for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[dash], '-');
  }
}

TEST(HkpClient, DirectionNames) {
  ControlCipherState cipher;
  // 2 stands for a value outside the expected pair: whatever is not 1 must read as the normal
  // direction.
  for (int direction : {0, 1, 2}) {
    cipher.direction = direction;
    EXPECT_STREQ(cipher_direction_name(cipher), direction == 1 ? "swapped_read_write" : "normal_write_read");
  }
}

// The accepted range is 2000 to 60000 with both ends included. A value outside it gives the
// default 16000 and is not clamped: 1999 becomes 16000, not 2000. Leading digits are enough, so
// "5000ms" reads as 5000, while "abc" has none and falls back.
TEST(RtspConnect, IoTimeoutSetting) {
  const struct {
    const char* value;
    uint32_t expected;
  } cases[] = {{nullptr, 16000}, {"1999", 16000},  {"60001", 16000}, {"abc", 16000},
               {"2000", 2000},   {"60000", 60000}, {"5000ms", 5000}};
  for (const auto& c : cases) {
    duv_test::ScopedEnv env("DUVURAV_WIP016H3_RTSP_IO_TIMEOUT_MS", c.value);
    EXPECT_EQ(rtsp_io_timeout_ms(), c.expected) << (c.value ? c.value : "unset");
  }
}

// A TCP socket bound to a free loopback port, and that port.
int bound_loopback_socket(uint16_t& port) {
  // Non-blocking, so that an accept on this socket returns at once when no connection is queued
  // instead of hanging the test.
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The zeroed port asks the kernel to pick a free one; getsockname then reads back which it
  // chose, in network byte order. The caller owns the returned descriptor.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);
  port = ntohs(address.sin_port);
  return sock;
}

// A loopback port that nothing listens on: bound, then closed.
uint16_t closed_port() {
  uint16_t port = 0;
  ::close(bound_loopback_socket(port));
  return port;
}

// The first two cases reach the kernel and are refused, and their prefix stops at "detail="
// because the rest is not pinned here. The last two pair an address with the wrong family (0 is
// IPv4, 1 is IPv6), fail while the text is read, and so leave ConnectFailure::None.
TEST(RtspConnect, FailuresLeaveAClosedSocketAndOneLine) {
  const uint16_t port = closed_port();
  const struct {
    NetworkEndpoint endpoint;
    std::string line_prefix;
    ConnectFailure failure;
  } cases[] = {
      {{0, "127.0.0.1", "", port, 0},
       "RTSP TCP connect failed family=ipv4 dst=127.0.0.1:" + std::to_string(port) + " detail=",
       ConnectFailure::Refused},
      {{1, "::1", "", port, 0}, "RTSP TCP connect failed family=ipv6 dst=[::1]:" + std::to_string(port) + " detail=",
       ConnectFailure::Refused},
      {{1, "127.0.0.1", "", port, 0}, "RTSP invalid IPv6 address: 127.0.0.1\n", ConnectFailure::None},
      {{0, "::1", "", port, 0}, "RTSP invalid IPv4 address: ::1\n", ConnectFailure::None},
  };
  for (const auto& c : cases) {
    HkpClient client;
    std::string transcript;
    EXPECT_FALSE(connect_rtsp_socket(client, c.endpoint, transcript));
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(transcript.rfind(c.line_prefix, 0), 0u) << transcript;
    EXPECT_EQ(client.bootstrap.failure, c.failure) << transcript;
    EXPECT_EQ(std::count(transcript.begin(), transcript.end(), '\n'), 1);
    EXPECT_EQ(client.sock, kInvalidSocket);
    EXPECT_FALSE(client.bootstrap.tcp_connected);
  }
  // v6 doubles as the index into cases, so the IPv4 refusal must stay first and the IPv6 one
  // second. The limit is printed even though a refusal comes back long before it runs out.
  for (int v6 : {0, 1}) {
    HkpClient client;
    std::string transcript;
    ASSERT_FALSE(connect_rtsp_socket(client, cases[v6].endpoint, transcript));
    EXPECT_NE(transcript.find(v6 ? " bounded_timeout_ms=1800\n" : " bounded_timeout_ms=3500\n"), std::string::npos)
        << transcript;
  }
}

// A Stop raised before the connect begins: no SYN leaves, so the listening
// receiver never has a connection to accept (a shutdown of a socket not yet
// connected does not keep it from connecting).
TEST(RtspConnect, AStopRaisedBeforeTheConnectSendsNothing) {
  uint16_t port = 0;
  const int listener = bound_loopback_socket(port);
  ASSERT_EQ(::listen(listener, 4), 0);
  SocketInterrupt interrupt;
  interrupt.raise();
  HkpClient client;
  std::string transcript;
  EXPECT_FALSE(connect_rtsp_socket(client, {0, "127.0.0.1", "", port, 0}, transcript, &interrupt));
  EXPECT_NE(transcript.find(" detail=interrupted_by_stop "), std::string::npos) << transcript;
  EXPECT_EQ(client.sock, kInvalidSocket);
  // The kernel completes a loopback handshake without waiting for accept, so a connection that had
  // been made would already be queued here.
  const int accepted = ::accept(listener, nullptr, nullptr);
  EXPECT_LT(accepted, 0) << "a connection reached the receiver after the Stop";
  if (accepted >= 0) ::close(accepted);
  ::close(listener);
}

// A default client has no socket, yet the request still takes number 1 and moves cseq on to 2, and
// its method and number are recorded although nothing was sent.
TEST(RtspExchange, ClosedSocketFailsBeforeSendingAndUsesItsCseq) {
  HkpClient client;
  std::string error;
  EXPECT_FALSE(send_plain_rtsp(client, "GET", "/info", "", {}, {}, error));
  EXPECT_EQ(error, "RTSP socket dead before send: invalid_socket rtsp_connection_unusable=true");
  EXPECT_EQ(client.unusable_kind, RtspFailureKind::Closed);
  EXPECT_EQ(client.cseq, 2);
  EXPECT_EQ(client.last_request_method, "GET");
  EXPECT_EQ(client.last_request_cseq, 1u);
}

TEST(HkpBootstrapProofLine, FailedPairingEndsWithItsError) {
  HkpBootstrapProof proof;
  proof.tcp_connected = proof.get_info_attempted = proof.get_info_ok = proof.m1_sent = true;
  proof.pin = "2963";
  proof.m1_body_hex = "000101060100";
  proof.last_error = "M2 read failed";
  // An empty session_key_hash_only keeps its key, and last_error stands at the end because its
  // text contains spaces.
  const std::string line = format_hkp_bootstrap_proof(proof, "HKP_PAIRING_PROOF");
  EXPECT_EQ(line,
            "HKP_PAIRING_PROOF: tcp_connected=true get_info_attempted=true get_info_ok=true m1_sent=true "
            "m2_received=false m3_sent=false m4_received=false control_cipher_installed=false pin=2963 "
            "m1_body_hex=000101060100 session_key_hash_only= last_error=M2 read failed");
  proof.last_error.clear();
  proof.session_key_hash_only = "0123456789abcdef";
  const std::string ok = format_hkp_bootstrap_proof(proof, "HKP_PAIRING_PROOF");
  // 22 characters of key and "=" plus 16 of hash make 38. The line ending there proves that an
  // empty last_error drops its key as well.
  EXPECT_EQ(ok.substr(ok.size() - 38), "session_key_hash_only=0123456789abcdef");
  EXPECT_TRUE(fsm_test::parse_kv_line(ok).has_value());
}

}  // namespace
