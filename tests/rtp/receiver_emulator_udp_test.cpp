// The RTP transport against the receiver emulator's UDP side (Python, its own
// decryption and checks) on loopback.
#include <gtest/gtest.h>

#include "rtp/control_rtx_listener.h"
#include "rtp/receiver_pll.h"
#include "rtp/rtx_cache_global.h"
#include "rtp/timing_responder.h"
#include "rtp/udp_receive.h"
#include "session/control_session.h"
#include "session/service_threads.h"
#include "support/stepped_sender_clock.h"
#include "support/udp_peer_fixture.h"

namespace {

using rtp_test::json_int;

// A control session's control socket, as the session opens it before SETUP.
struct LoopbackControlSession {
  ControlSession session;
  LoopbackControlSession() {
    EXPECT_TRUE(open_control_udp_socket(session.control_socket, session.local_control_port, 0));
    EXPECT_TRUE(open_control_udp_socket(session.timing_socket, session.local_timing_port, 0));
  }
  ~LoopbackControlSession() {
    stop_control_rtx_listener(session);
    stop_timing_responder(session);
    close_socket_if_open(session.control_socket);
    close_socket_if_open(session.timing_socket);
  }
};

void expect_no_errors(const std::string& result) {
  EXPECT_NE(result.find("\"errors\": []"), std::string::npos) << result;
}

// The emulator in a scenario that asks the sender for datagrams, and the
// retransmit listener that answers it.
struct AskingReceiver {
  LoopbackControlSession control;
  rtp_test::UdpPeer peer;
  int64_t data_port = -1;
  int64_t control_port = -1;
  AskingReceiver(const char* scenario, uint64_t packets, std::vector<std::string> more = {})
      : peer(peer_args(scenario, packets, control.session.local_control_port, std::move(more))) {
    data_port = peer.port("data_port");
    control_port = peer.port("control_port");
    std::string text;
    if (control_port <= 0) return;
    start_control_rtx_listener(control.session, "127.0.0.1", static_cast<uint16_t>(control_port), text);
  }
  void bind(StreamHandle& h) {
    rtp_test::bind_loopback_handle(h, static_cast<uint16_t>(data_port), static_cast<uint16_t>(control_port),
                                   control.session.control_socket, control.session.local_control_port);
  }
  static std::vector<std::string> peer_args(const char* scenario, uint64_t packets, uint16_t sender_control_port,
                                            std::vector<std::string> more) {
    std::vector<std::string> args = {"--scenario", scenario, "--key", rtp_test::key_hex(rtp_test::test_stream_key()),
                                     "--packets", std::to_string(packets), "--sender-control-port",
                                     std::to_string(sender_control_port)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

TEST(ReceiverEmulatorUdp, AuthenticatesEveryPacketAndSeesTimeSyncAfterFirstAndEvery44100Frames) {
  reset_rtx_cache();
  LoopbackControlSession control;
  constexpr uint64_t kPackets = 260;
  rtp_test::UdpPeer peer({"--scenario", "stream", "--key", rtp_test::key_hex(rtp_test::test_stream_key()),
                          "--packets", std::to_string(kPackets)});
  int64_t data_port = peer.port("data_port");
  int64_t control_port = peer.port("control_port");
  ASSERT_GT(data_port, 0);
  StreamHandle h;
  rtp_test::bind_loopback_handle(h, static_cast<uint16_t>(data_port), static_cast<uint16_t>(control_port),
                                 control.session.control_socket, control.session.local_control_port);
  ASSERT_TRUE(h.sender_enabled);

  // A forged datagram first: the emulator must refuse to decode it.
  std::vector<uint8_t> forged(140, 0x5A);
  forged[0] = 0x80;
  forged[1] = 0xE0;
  ASSERT_EQ(send_udp_datagram("127.0.0.1", static_cast<uint16_t>(data_port), h.data_socket, forged), 140);
  rtp_test::produce_packets(h, kPackets);

  std::string result = peer.finish();
  expect_no_errors(result);
  EXPECT_EQ(json_int(result, "packets"), static_cast<int64_t>(kPackets));
  EXPECT_EQ(json_int(result, "auth_failures"), 1);
  EXPECT_EQ(json_int(result, "pt84"), 3);
  ASSERT_TRUE(close_stream_handle(h));
  EXPECT_EQ(h.packets_sent, kPackets);
  EXPECT_EQ(h.time_sync_packets_sent, 3u);
  EXPECT_TRUE(h.proof.m2);
  EXPECT_TRUE(h.proof.m4);
  EXPECT_EQ(snapshot_rtx_cache_stats().inserts, kPackets);
}

TEST(ReceiverEmulatorUdp, RetransmissionRepliesCarryTheSentDatagramsAndCountersAddUp) {
  set_rtx_cache_capacity(kRtxCacheMinCapacity);
  reset_rtx_cache();
  // Fill the cache so that the stream's own packets evict the oldest entries.
  for (uint32_t i = 0; i < kRtxCacheMinCapacity; ++i) {
    RtpWirePacket filler;
    filler.sequence = static_cast<uint16_t>(1000 + i);
    filler.wire.assign(40, 0);
    record_rtx_packet(filler);
  }
  LoopbackControlSession control;
  constexpr uint64_t kPackets = 40;
  rtp_test::UdpPeer peer({"--scenario", "retransmit", "--key", rtp_test::key_hex(rtp_test::test_stream_key()),
                          "--packets", std::to_string(kPackets), "--sender-control-port",
                          std::to_string(control.session.local_control_port), "--evicted", "1000", "1039"});
  int64_t data_port = peer.port("data_port");
  int64_t control_port = peer.port("control_port");
  ASSERT_GT(control_port, 0);
  std::string text;
  start_control_rtx_listener(control.session, "127.0.0.1", static_cast<uint16_t>(control_port), text);
  EXPECT_NE(text.find("M5 CONTROL_RTX_LISTENER_STARTED: local=0.0.0.0:"), std::string::npos) << text;

  StreamHandle h;
  h.next_sequence = 65530;  // the stream wraps its sequence numbers
  rtp_test::bind_loopback_handle(h, static_cast<uint16_t>(data_port), static_cast<uint16_t>(control_port),
                                 control.session.control_socket, control.session.local_control_port);
  rtp_test::produce_packets(h, kPackets);
  std::string result = peer.finish();
  expect_no_errors(result);

  // The listener adds a request's totals just after its last reply.
  EXPECT_TRUE(duv_test::wait_until(
      [&] { return static_cast<int64_t>(snapshot_rtx_cache_stats().pt85_requests) == json_int(result, "valid_requests"); },
      std::chrono::seconds(5)));
  RtxCacheStats s = snapshot_rtx_cache_stats();
  int64_t replies = json_int(result, "replies");
  EXPECT_EQ(static_cast<int64_t>(s.pt85_requests), json_int(result, "valid_requests"));
  EXPECT_EQ(static_cast<int64_t>(s.pt85_requested_packets), json_int(result, "requested"));
  EXPECT_EQ(static_cast<int64_t>(s.pt85_fulfilled_packets), replies);
  EXPECT_EQ(s.pt86_replies_sent, s.pt85_fulfilled_packets);
  EXPECT_EQ(s.pt85_missed_packets, s.pt85_requested_packets - s.pt85_fulfilled_packets);
  EXPECT_EQ(static_cast<int64_t>(s.pt85_rejected), json_int(result, "invalid_requests"));
  EXPECT_EQ(s.pt85_burst_max, 256u);
  EXPECT_EQ(s.pt86_send_failures, 0u);
  EXPECT_EQ(s.pt85_peer_mismatch_accepted, 0u);
  EXPECT_EQ(s.depth, kRtxCacheMinCapacity);
  EXPECT_TRUE(snapshot_transport_chain_proof(control.session).m5);
  set_rtx_cache_capacity(65536);
}

// A receiver that asks for every datagram the moment it arrives, while the
// sender has not yet come back from its send: the test holds each send until
// the listener has served the request for its datagram, the widest that
// window can be. Every request finds the datagram, and every reply carries it
// as it was sent.
TEST(ReceiverEmulatorUdp, ARequestRightAfterADatagramLeftFindsIt) {
  reset_rtx_cache();
  constexpr uint64_t kPackets = 300;
  AskingReceiver receiver("ask-at-once", kPackets);
  ASSERT_GT(receiver.control_port, 0);

  StreamHandle h;
  SteppedSenderClock clock;  // no packet waits for its time
  h.sender_clock = clock.clock();
  uint64_t sends = 0;  // the sender thread's own
  bool served = true;
  h.data_send = [&sends, &served](const std::string& address, uint16_t port, int socket,
                                  std::span<const uint8_t> datagram, UdpSendReport* report) {
    const int64_t sent = send_udp_datagram(address, port, socket, datagram, report);
    const uint64_t asked = ++sends;
    served = served && duv_test::wait_until([asked] { return snapshot_rtx_cache_stats().pt85_requests >= asked; },
                                            std::chrono::seconds(10));
    return sent;
  };
  receiver.bind(h);
  rtp_test::produce_packets(h, kPackets);
  const std::string result = receiver.peer.finish();
  ASSERT_TRUE(close_stream_handle(h));
  EXPECT_TRUE(served) << "a request was not served within 10 s; " << result;
  expect_no_errors(result);
  EXPECT_EQ(json_int(result, "asked"), static_cast<int64_t>(kPackets)) << result;
  EXPECT_EQ(json_int(result, "answered"), static_cast<int64_t>(kPackets)) << result;
  const RtxCacheStats s = snapshot_rtx_cache_stats();
  EXPECT_EQ(s.pt85_requests, kPackets);
  EXPECT_EQ(s.pt85_missed_packets, 0u);
  EXPECT_EQ(s.cache_misses, 0u);
  EXPECT_EQ(s.pt85_fulfilled_packets, kPackets);
  EXPECT_EQ(s.inserts, kPackets);
}

// A datagram whose send failed is the one the receiver asks for when the next
// one shows the gap: the retransmit listener answers with it, as for any
// other loss. Sends 10, 20, 21 and 34 of 40 fail (one of them a run of two).
TEST(ReceiverEmulatorUdp, ADatagramWhoseSendFailedIsResentWhenTheReceiverAsksForIt) {
  reset_rtx_cache();
  constexpr uint64_t kPackets = 40;
  AskingReceiver receiver("mend-gaps", kPackets, {"--max-seconds", "20"});
  ASSERT_GT(receiver.control_port, 0);

  StreamHandle h;
  uint64_t sends = 0;  // the sender thread's own
  h.data_send = [&sends](const std::string& address, uint16_t port, int socket, std::span<const uint8_t> datagram,
                         UdpSendReport* report) -> int64_t {
    ++sends;
    if (sends == 10 || sends == 20 || sends == 21 || sends == 34) return -1;
    return send_udp_datagram(address, port, socket, datagram, report);
  };
  receiver.bind(h);
  rtp_test::produce_packets(h, kPackets);
  const std::string result = receiver.peer.finish();
  ASSERT_TRUE(close_stream_handle(h));
  expect_no_errors(result);
  EXPECT_EQ(h.send_failures, 4u);
  EXPECT_EQ(json_int(result, "asked"), 4) << result;
  EXPECT_EQ(json_int(result, "resent"), 4) << result;
  EXPECT_EQ(json_int(result, "received"), static_cast<int64_t>(kPackets)) << result;
  // The listener adds a request's totals just after its last reply.
  EXPECT_TRUE(
      duv_test::wait_until([] { return snapshot_rtx_cache_stats().pt85_requests == 3; }, std::chrono::seconds(5)));
  const RtxCacheStats s = snapshot_rtx_cache_stats();
  EXPECT_EQ(s.pt85_fulfilled_packets, 4u);
  EXPECT_EQ(s.pt85_missed_packets, 0u);
}

// The receiver's address as the session may know it: the observer must hear
// the receiver however its address was written.
class ReceiverEmulatorTiming : public testing::TestWithParam<const char*> {};

TEST_P(ReceiverEmulatorTiming, TimingRequestsGetCopiedRepliesAndFeedTheClockObserver) {
  LoopbackControlSession control;
  std::string text;
  start_timing_responder(control.session, GetParam(), text);
  EXPECT_NE(text.find("tarn_a18_timing_selftest=true req=80d2 resp_header=80d3"), std::string::npos) << text;
  rtp_test::UdpPeer peer({"--scenario", "timing", "--sender-timing-port",
                          std::to_string(control.session.local_timing_port)});
  std::string result = peer.finish();
  expect_no_errors(result);
  EXPECT_EQ(json_int(result, "timing_replies"), 7);
  stop_timing_responder(control.session);
  {
    std::lock_guard<std::mutex> lock(control.session.state_mutex);
    EXPECT_EQ(control.session.responder_listener_stats.timing_pt83_replies_sent, 7u);
    EXPECT_EQ(control.session.responder_listener_stats.timing_ntp_replies_sent, 2u);
    EXPECT_EQ(control.session.responder_listener_stats.timing_unanswered_up_to_3_bytes, 1u);
    EXPECT_EQ(control.session.responder_listener_stats.timing_unanswered_4_bytes_or_more, 1u);
    EXPECT_NE(control.session.proof.m4_text.find("tarn_a18_timing_response=true resp_header=24"), std::string::npos)
        << control.session.proof.m4_text;
  }
  ReceiverPllSnapshot pll = snapshot_receiver_pll(receiver_pll_observer());
  // Every timing request from the receiver's address reaches the observer;
  // whether loopback scheduling noise lets it lock is not this test's question.
  EXPECT_EQ(pll.samples, 7u);
  EXPECT_EQ(pll.accepted + pll.rejected, 7u + 4u - 1u);
}

INSTANTIATE_TEST_SUITE_P(ReceiverAddressForms, ReceiverEmulatorTiming, testing::Values("127.0.0.1", "::ffff:127.0.0.1"),
                         [](const auto& info) { return info.index == 0 ? std::string("Plain") : std::string("Mapped"); });

}  // namespace
