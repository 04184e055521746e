// A receiver that answers too slowly: one that says nothing, and one that
// trickles its response a byte at a time so that every single receive is
// fast. Either way the whole response is bounded by the I/O time-out, and
// running out of time reads as "timed out" (10060).
#include <gtest/gtest.h>

#include <chrono>

#include "control/control_keys.h"
#include "control/rtsp_connect.h"
#include "control/rtsp_exchange.h"
#include "support/scripted_peer.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct SlowCase {
  const char* name;
  bool encrypted;
  std::string prefix;
  std::string drip;
  const char* failure;  // how the read must end
};

class SlowReceiver : public testing::TestWithParam<SlowCase> {};

TEST_P(SlowReceiver, WholeResponseEndsAtTheIoTimeout) {
  const SlowCase& c = GetParam();
  duv_test::ScopedEnv timeout("DUVURAV_WIP016H3_RTSP_IO_TIMEOUT_MS", "2000");
  // A byte every 300 ms for a minute: no single receive ever waits long.
  ScriptedPeer peer(c.prefix, c.drip, 300ms);
  HkpClient client;
  std::string transcript;
  const auto endpoint = make_endpoint("127.0.0.1", peer.port(), "");
  ASSERT_TRUE(endpoint && connect_rtsp_socket(client, *endpoint, transcript)) << transcript;
  if (c.encrypted) {
    std::string error;
    ASSERT_TRUE(install_control_cipher(client.cipher, std::vector<uint8_t>(64, 7), error, false)) << error;
  }
  std::string error;
  const auto started = Clock::now();
  const auto response =
      c.encrypted ? send_encrypted_rtsp(client, "SETUP", "rtsp://127.0.0.1/1", "", {}, {}, error)
                  : send_plain_rtsp(client, "GET", "/info", "", {}, {}, error);
  const auto took = Clock::now() - started;
  EXPECT_FALSE(response);
  EXPECT_EQ(error.rfind(c.failure, 0), 0u) << error;
  EXPECT_EQ(client.unusable_kind, RtspFailureKind::TimedOut);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s) << "the read outlived its deadline";
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SlowReceiver,
    testing::Values(SlowCase{"silent", false, "", "", "RTSP read header failed for GET cseq=1 recv=-1 wsa=10060"},
                    SlowCase{"trickled_head", false, "RTSP/1.0 200 OK\r\n", std::string(200, 'X'),
                             "RTSP read header failed for GET cseq=1 recv=-1 wsa=10060"},
                    SlowCase{"trickled_body", false, "RTSP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n",
                             std::string(200, 'X'), "RTSP read body failed for GET cseq=1 recv=-1 wsa=10060"},
                    SlowCase{"encrypted_silent", true, "", "",
                             "encrypted RTSP frame length read failed for SETUP cseq=1 recv=-1 wsa=10060"},
                    SlowCase{"encrypted_trickled_frame", true, std::string("\x40\x00", 2), std::string(200, 'X'),
                             "encrypted RTSP frame body read failed for SETUP cseq=1 recv=-1 wsa=10060"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// An answer belongs to the request whose CSeq it echoes. One that names another
// CSeq (or none), or one that never came in time, is no answer to this request,
// and the connection is not used again: what it still holds, or will receive,
// could be read as the next request's answer.
TEST(AnswerMatching, AMismatchedOrMissingAnswerEndsTheConnectionsUse) {
  duv_test::ScopedEnv timeout("DUVURAV_WIP016H3_RTSP_IO_TIMEOUT_MS", "2000");
  struct Case {
    const char* answer;
    const char* failure;
    RtspFailureKind kind;
  };
  const Case cases[] = {
      {"RTSP/1.0 200 OK\r\nCSeq: 7\r\nContent-Length: 0\r\n\r\n",
       "RTSP answer with CSeq 7 is not the answer to GET cseq=1", RtspFailureKind::Protocol},
      {"RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
       "RTSP answer with CSeq none is not the answer to GET cseq=1", RtspFailureKind::Protocol},
      {"RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n", "", RtspFailureKind::Protocol},
      {"", "RTSP read header failed for GET cseq=1 recv=-1 wsa=10060", RtspFailureKind::TimedOut},
  };
  for (const auto& [answer, failure, kind] : cases) {
    SCOPED_TRACE(answer);
    ScriptedPeer peer(answer, "");
    HkpClient client;
    std::string transcript;
    const auto endpoint = make_endpoint("127.0.0.1", peer.port(), "");
    ASSERT_TRUE(endpoint && connect_rtsp_socket(client, *endpoint, transcript)) << transcript;
    std::string error;
    EXPECT_FALSE(send_plain_rtsp(client, "GET", "/info", "", {}, {}, error));
    EXPECT_EQ(error.rfind(failure, 0), 0u) << error;
    EXPECT_TRUE(error.ends_with(kRtspConnectionUnusable)) << error;
    EXPECT_EQ(client.unusable_kind, kind);
    std::string next;
    EXPECT_FALSE(send_plain_rtsp(client, "GET", "/info", "", {}, {}, next));
    EXPECT_EQ(next, "RTSP request not sent: the connection is unusable after: " + error);
    EXPECT_EQ(client.unusable_kind, kind) << "a request not sent keeps the first failure's kind";
    EXPECT_EQ(client.cseq, 2) << "the refused request was numbered";
  }
}

}  // namespace
