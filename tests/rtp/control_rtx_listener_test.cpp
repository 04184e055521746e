// The control-port listener on loopback: who is served, where replies go, the
// local stimulus.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/socket_api.h"
#include "rtp/control_rtx_listener.h"
#include "rtp/rtx_cache_global.h"
#include "rtp/udp_datagram.h"
#include "rtp/udp_receive.h"
#include "session/control_session.h"
#include "session/service_threads.h"
#include "support/test_support.h"

namespace {

// Real UDP sockets on different loopback addresses play the receiver and other senders, each bound
// to port 0 so that the kernel picks a free port, read back for the checks. A test caches a
// packet, starts the listener on the session's control socket, then sends it a request or lets the
// local stimulus do so. The listener works alongside the test, so its proof and counters are
// polled with a deadline, while replies are awaited on the socket that should get them.
int bind_on(const char* address, uint16_t& port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  port = ntohs(a.sin_port);
  return s;
}

// Thirteen bytes: a 12-byte RTP header and one payload byte. The sequence number stands both in
// the field and, high byte first, in wire bytes 2 and 3 (1000 gives 0x03, 0xE8); a usable cache
// entry needs the two to agree.
RtpWirePacket cached_packet(uint16_t seq) {
  RtpWirePacket p;
  p.sequence = seq;
  p.payload_type = 96;
  p.wire = {0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 1, 0, 0, 0, 2, 0xEE};
  return p;
}

// A listener whose receiver is 127.0.0.2, so that 127.0.0.1 is "another loopback sender".
struct ListenerOnLoopback : testing::Test {
  ControlSession session;
  // Starts invalid so that TearDown, which also runs after a failed SetUp, has no stray descriptor
  // to close.
  int receiver = kInvalidSocket;
  uint16_t receiver_port = 0;
  std::string text;
  void SetUp() override {
    // The cache and its counters are shared by the whole process, and the tests compare exact
    // counts, so each one starts from zero.
    reset_rtx_cache();
    ASSERT_TRUE(open_control_udp_socket(session.control_socket, session.local_control_port, 0));
    receiver = bind_on("127.0.0.2", receiver_port);
  }
  void TearDown() override {
    // The listener reads the control socket, so it is stopped before that socket is closed.
    stop_control_rtx_listener(session);
    close_socket_if_open(session.control_socket);
    close_socket_if_open(receiver);
  }
  // A 12-byte request with the first sequence number in bytes 8 and 9 and the count in 10 and 11.
  // Only the count's low byte is written, so it must stay below 256.
  static std::vector<uint8_t> request(uint16_t seq, uint16_t count) {
    return {0x80, 0xD5, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0,
            static_cast<uint8_t>(count)};
  }
};

TEST_F(ListenerOnLoopback, RepliesGoBackToTheRequestingSocketOfTheReceiver) {
  record_rtx_packet(cached_packet(1000));
  start_control_rtx_listener(session, "127.0.0.2", receiver_port, text);
  uint16_t other_port = 0;
  // Same address as the receiver but another port, which tells a reply to the datagram's source
  // from one to the configured receiver port.
  int requester = bind_on("127.0.0.2", other_port);
  ASSERT_EQ(send_udp_datagram("127.0.0.1", session.local_control_port, requester, request(1000, 1)), 12);
  ASSERT_TRUE(wait_udp_readable(requester, 5000));
  std::optional<UdpDatagram> reply = read_udp_datagram(requester, 64);
  ASSERT_TRUE(reply.has_value());
  // 13 bytes are the whole cached packet; the other 10 precede it in the reply.
  EXPECT_EQ(reply->bytes.size(), 10u + 13u);
  EXPECT_FALSE(wait_udp_readable(receiver, 0));
  // The reply can arrive before the listener has recorded the proof, hence the wait.
  EXPECT_TRUE(duv_test::wait_until([&] { return snapshot_transport_chain_proof(session).m5; },
                                   std::chrono::seconds(5)));
  std::string m5 = snapshot_transport_chain_proof(session).m5_text;
  EXPECT_NE(m5.find("receiver_ip_match=true"), std::string::npos) << m5;
  EXPECT_NE(m5.find(" peer=127.0.0.2:" + std::to_string(other_port)), std::string::npos) << m5;
  close_socket_if_open(requester);
}

TEST_F(ListenerOnLoopback, ALoopbackRequesterIsAnsweredOnItsOwnSocketAndCountersFollow) {
  record_rtx_packet(cached_packet(7));
  start_control_rtx_listener(session, "127.0.0.2", receiver_port, text);
  uint16_t local_port = 0;
  int local = bind_on("127.0.0.1", local_port);
  ASSERT_EQ(send_udp_datagram("127.0.0.1", session.local_control_port, local, request(7, 1)), 12);
  ASSERT_TRUE(wait_udp_readable(local, 5000));
  EXPECT_TRUE(read_udp_datagram(local, 64).has_value());
  EXPECT_FALSE(wait_udp_readable(receiver, 0));
  // A datagram that is no request is refused and counted.
  ASSERT_EQ(send_udp_datagram("127.0.0.1", session.local_control_port, local, std::vector<uint8_t>{0x80, 0xD5}), 2);
  EXPECT_TRUE(duv_test::wait_until([&] { return snapshot_rtx_cache_stats().pt85_rejected == 1; },
                                   std::chrono::seconds(5)));
  RtxCacheStats s = snapshot_rtx_cache_stats();
  EXPECT_EQ(s.pt85_requests, 1u);
  EXPECT_EQ(s.pt86_replies_sent, 1u);
  std::string m5 = snapshot_transport_chain_proof(session).m5_text;
  // The listener is still running, so its counters are read under the session's mutex. The lock
  // ends with the test body, before TearDown stops the listener.
  std::lock_guard<std::mutex> lock(session.state_mutex);
  EXPECT_EQ(session.responder_listener_stats.control_rx_rejected, 1u);
  // Both datagrams count as received, the valid request and the two-byte one; only the latter is
  // also counted as rejected.
  EXPECT_EQ(session.responder_listener_stats.control_rx_datagrams, 2u);
  EXPECT_TRUE(session.proof.m5);
  close_socket_if_open(local);
}

TEST_F(ListenerOnLoopback, TheLocalStimulusNeverTakesBackAProofTheReceiverGave) {
  duv_test::ScopedEnv stimulus("ZEVADEZ_M5_STIMULUS", "1");
  // Packet 55 is not cached yet, so the receiver's request for 1000 can give the proof first.
  session.first_rtp_seq = 55;
  record_rtx_packet(cached_packet(1000));
  start_control_rtx_listener(session, "127.0.0.2", receiver_port, text);
  ASSERT_EQ(send_udp_datagram("127.0.0.1", session.local_control_port, receiver, request(1000, 1)), 12);
  ASSERT_TRUE(duv_test::wait_until([&] { return snapshot_transport_chain_proof(session).m5; },
                                   std::chrono::seconds(5)));
  // Now the stream's first packet is cached, but damaged, so the stimulus goes
  // out and its request is answered with nothing.
  RtpWirePacket damaged = cached_packet(56);
  // The field now says 55 while the wire bytes still say 56, so a lookup of 55 finds an entry that
  // contradicts itself and counts as a mismatch.
  damaged.sequence = 55;
  record_rtx_packet(damaged);
  ASSERT_TRUE(duv_test::wait_until([] { return snapshot_rtx_cache_stats().pt85_cache_mismatches == 1; },
                                   std::chrono::seconds(5)));
  TransportChainProof proof = snapshot_transport_chain_proof(session);
  // The text shows that the stimulus has reported since, yet the flag the receiver's request
  // earned stays set.
  EXPECT_TRUE(proof.m5) << proof.m5_text;
  EXPECT_NE(proof.m5_text.find("source=local_stimulus"), std::string::npos) << proof.m5_text;
}

TEST_F(ListenerOnLoopback, LocalStimulusProvesTheReplyPath) {
  duv_test::ScopedEnv stimulus("ZEVADEZ_M5_STIMULUS", "1");
  session.first_rtp_seq = 321;
  // The first packet is cached intact before the start and the test sends no request itself, so
  // the proof can only come from the stimulus.
  record_rtx_packet(cached_packet(321));
  start_control_rtx_listener(session, "127.0.0.2", receiver_port, text);
  ASSERT_TRUE(duv_test::wait_until(
      [&] {
        TransportChainProof p = snapshot_transport_chain_proof(session);
        return p.m5 && p.m5_text.find("M5H LOCAL_PT86_STIMULUS_REPLY_RX") != std::string::npos;
      },
      std::chrono::seconds(5)))
      << snapshot_transport_chain_proof(session).m5_text;
  std::string m5 = snapshot_transport_chain_proof(session).m5_text;
  EXPECT_NE(m5.find("pt=86 pt86_ok=true contains_original_audio_rtp=true"), std::string::npos) << m5;
  // The stimulus's reply must not reach the receiver's socket.
  EXPECT_FALSE(wait_udp_readable(receiver, 0));
}

}  // namespace
