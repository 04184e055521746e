/*
 * Starts the timing responder for a receiver at one loopback address and sends it a request from
 * another. The stranger must get a full reply, yet neither the clock observer nor the session's M4
 * proof text may change because of it. The reply counter is polled under the session mutex, and
 * the responder is stopped before the observer is checked and the socket closed.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/socket_api.h"
#include "rtp/receiver_pll.h"
#include "rtp/timing_responder.h"
#include "rtp/udp_datagram.h"
#include "rtp/udp_receive.h"
#include "session/control_session.h"
#include "session/service_threads.h"
#include "support/test_support.h"

namespace {

std::vector<uint8_t> timing_request() {
  std::vector<uint8_t> d(32, 0);
  d[0] = 0x80;
  d[1] = 0xD2;
  // Bytes 24 to 31 are the request's send time, here whole seconds of 0xE0000000 and a fraction of
  // 0x40000000, a quarter second, so the field is not empty.
  d[24] = 0xE0;
  d[28] = 0x40;
  return d;
}

TEST(TimingResponderPeers, AnyoneGetsARepliedButOnlyTheReceiverFeedsTheClockObserver) {
  ControlSession session;
  ASSERT_TRUE(open_control_udp_socket(session.timing_socket, session.local_timing_port, 0));
  std::string text;
  start_timing_responder(session, "127.0.0.2", text);
  EXPECT_NE(text.find("TIMING_ORDER 01 RESPONDER_STARTED_BEFORE_SETUP1: local=0.0.0.0:"), std::string::npos) << text;
  EXPECT_EQ(snapshot_receiver_pll(receiver_pll_observer()).action, "reset:start_timing_responder");

  int stranger = kInvalidSocket;
  uint16_t stranger_port = 0;
  ASSERT_TRUE(open_udp_socket(stranger, stranger_port, UdpSocketRole::Control, 0));
  ASSERT_EQ(send_udp_datagram("127.0.0.1", session.local_timing_port, stranger, timing_request()), 32);
  ASSERT_TRUE(wait_udp_readable(stranger, 5000));
  std::optional<UdpDatagram> reply = read_udp_datagram(stranger, 64);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->bytes.size(), 32u);
  // The reply can reach the test before the responder has counted it, so the counter is awaited,
  // not read once.
  EXPECT_TRUE(duv_test::wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(session.state_mutex);
        return session.responder_listener_stats.timing_pt83_replies_sent == 1;
      },
      std::chrono::seconds(5)));
  stop_timing_responder(session);
  ReceiverPllSnapshot pll = snapshot_receiver_pll(receiver_pll_observer());
  EXPECT_EQ(pll.samples, 0u);
  EXPECT_EQ(pll.rejected, 0u);
  // A stranger's reply leaves the M4 text as the start wrote it.
  EXPECT_NE(snapshot_transport_chain_proof(session).m4_text.find("PT84_pending_until_SETUP2_controlPort"),
            std::string::npos);
  close_socket_if_open(stranger);
  close_socket_if_open(session.timing_socket);
}

}  // namespace
