/*
 * Checks the time-sync resync burst on its own, with no audio queued and no sender thread. Each
 * test calls the burst directly on a handle, then judges it by its return value, the handle's
 * counters and proof fields, the report text and, where sends succeed, the datagrams that reach a
 * loopback socket. A handle has no control destination until a test wires one in.
 */
#include <gtest/gtest.h>

#include "pipeline/stream_time_sync.h"
#include "rtp/time_sync.h"
#include "support/udp_peer_fixture.h"
#include "rtp/udp_receive.h"

namespace {

struct BurstHandle : testing::Test {
  StreamHandle h;
  int sink = kInvalidSocket, control = kInvalidSocket;
  uint16_t sink_port = 0, local_port = 0;
  void SetUp() override {
    ASSERT_TRUE(open_udp_socket(sink, sink_port, UdpSocketRole::Control, 0));
    ASSERT_TRUE(open_control_udp_socket(control, local_port, 0));
    // With no packet sent yet, the burst has only this value to stamp its packets with.
    h.next_timestamp = 777;
  }
  void TearDown() override {
    close_socket_if_open(sink);
    close_socket_if_open(control);
  }
  // Needs the sockets and ports SetUp opened, so call it from the test body, before the burst.
  void wire(const std::string& destination) {
    h.control_destination = destination;
    h.control_port = sink_port;
    h.control_socket = control;
    h.local_control_port = local_port;
  }
};

TEST_F(BurstHandle, NotReadyIsSkippedWithoutCounting) {
  std::string text;
  EXPECT_FALSE(send_pt84_resync_burst(h, 3, 30, text));
  EXPECT_EQ(text, "zeVAdez NET_RECOVERY_PT84_RESYNC_SKIPPED: reason=control_socket_not_ready\n");
  EXPECT_EQ(h.time_sync_packets_sent + h.time_sync_send_failures, 0u);
}

TEST_F(BurstHandle, BurstCarriesOneTimestampAndConsecutiveSyncNumbers) {
  wire("127.0.0.1");
  std::string text;
  // The counter is global and outlives each test, so it is set here to make the expected numbers
  // 40, 41 and 42.
  g_pt84_sequence = 40;
  EXPECT_TRUE(send_pt84_resync_burst(h, 3, 0, text));
  for (uint8_t expected_seq : {40, 41, 42}) {
    ASSERT_TRUE(wait_udp_readable(sink, 2000));
    std::optional<UdpDatagram> d = read_udp_datagram(sink, 64);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->bytes[3], expected_seq);
    // The timestamp's lowest byte: 777 - 3 * 256 = 9.
    EXPECT_EQ(d->bytes[7], 777 % 256);  // before any audio: the stream's next timestamp
  }
  EXPECT_EQ(h.time_sync_packets_sent, 3u);
  EXPECT_TRUE(h.time_sync_sent);
  EXPECT_TRUE(h.proof.m4);
  EXPECT_NE(text.find("requested=3 ok=3 fail=0 local=0.0.0.0:"), std::string::npos) << text;
  EXPECT_NE(text.find(" rtp_ts=777 spacing_ms=0 rule=heartbeat_soft_fault_resync_without_touching_RTP_packet_clock"),
            std::string::npos);
}

TEST_F(BurstHandle, CountZeroSendsOneAndSpacingIsCappedInTheLine) {
  wire("127.0.0.1");
  std::string text;
  EXPECT_TRUE(send_pt84_resync_burst(h, 0, 1000, text));
  EXPECT_EQ(h.time_sync_packets_sent, 1u);
  EXPECT_NE(text.find("requested=1 ok=1"), std::string::npos);
  EXPECT_NE(text.find(" spacing_ms=250 "), std::string::npos);
}

TEST_F(BurstHandle, AllFailedLeavesTheFlagsAndStillWritesTheLine) {
  wire("::1");  // an IPv6 destination on an IPv4 socket: every send fails
  std::string text;
  EXPECT_FALSE(send_pt84_resync_burst(h, 2, 0, text));
  EXPECT_EQ(h.time_sync_send_failures, 2u);
  EXPECT_FALSE(h.time_sync_sent);
  EXPECT_FALSE(h.proof.m4);
  // A prefix match: rfind from position 0 can only match at the start.
  EXPECT_EQ(h.proof.m4_text.rfind("zeVAdez NET_RECOVERY_PT84_RESYNC_BURST: requested=2 ok=0 fail=2 local=[::]:", 0), 0u)
      << h.proof.m4_text;
}

}  // namespace
