// The sender, the control-port listener, a time-sync burst and report readers
// all at once on one stream (run under ThreadSanitizer by the test script).
#include <gtest/gtest.h>

#include <atomic>

#include "pipeline/stream_time_sync.h"
#include "rtp/control_rtx_listener.h"
#include "rtp/rtx_cache_global.h"
#include "rtp/udp_receive.h"
#include "session/control_session.h"
#include "session/service_threads.h"
#include "support/udp_peer_fixture.h"

namespace {

TEST(RtpTransportConcurrency, SenderListenerBurstAndReadersShareOneStream) {
  reset_rtx_cache();
  ControlSession session;
  ASSERT_TRUE(open_control_udp_socket(session.control_socket, session.local_control_port, 0));
  int receiver = kInvalidSocket, data_sink = kInvalidSocket;
  uint16_t receiver_port = 0, data_port = 0;
  ASSERT_TRUE(open_udp_socket(receiver, receiver_port, UdpSocketRole::Control, 0));
  // The stream's data packets are addressed to this socket's port. The test never reads it; it
  // only gives the producer a bound loopback destination.
  ASSERT_TRUE(open_udp_socket(data_sink, data_port, UdpSocketRole::Control, 0));
  std::string text;
  start_control_rtx_listener(session, "127.0.0.1", receiver_port, text);

  std::atomic<int64_t> fake_now{1'000'000'000};
  StreamHandle h;
  // The stream runs on a fake clock whose wait does not sleep: it moves the shared time forward to
  // the target, so 400 packets need no real playing time. The compare-exchange refreshes now when
  // it fails, so if another thread has already pushed the clock past the target the loop ends, and
  // the time never moves backwards.
  h.sender_clock = SenderClock{[&] { return fake_now.load(); },
                               [&](int64_t target) {
                                 int64_t now = fake_now.load();
                                 while (now < target && !fake_now.compare_exchange_weak(now, target)) {
                                 }
                               }};
  // Read before the producer thread starts, so the requests below can name the first packet
  // without touching the handle while others use it.
  uint16_t first_seq = h.next_sequence;
  rtp_test::bind_loopback_handle(h, data_port, receiver_port, session.control_socket, session.local_control_port);

  std::thread producer([&] { rtp_test::produce_packets(h, 400); });
  std::thread burst([&] {
    std::string lines;
    for (int i = 0; i < 5; ++i) (void)send_pt84_resync_burst(h, 2, 0, lines);
  });
  std::thread readers([&] {
    for (int i = 0; i < 50; ++i) {
      (void)snapshot_rtx_cache_stats();
      (void)format_rtp_packet_clock_report(h, "p");
      (void)snapshot_transport_chain_proof(session);
    }
  });
  for (int i = 0; i < 20; ++i) {
    // Bytes 8 and 9 carry the first wanted sequence number, high byte first, and bytes 10 and 11
    // the count of 8. Twenty such requests ask for 20 * 8 = 160 packets.
    std::vector<uint8_t> request{0x80, 0xD5, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(first_seq >> 8),
                                 static_cast<uint8_t>(first_seq), 0, 8};
    (void)send_udp_datagram("127.0.0.1", session.local_control_port, receiver, request);
  }
  producer.join();
  burst.join();
  readers.join();
  ASSERT_TRUE(close_stream_handle(h));
  // The requests travel over UDP and are counted on the listener's side, so the test must see all
  // 20 arrive before it stops the listener and compares totals.
  EXPECT_TRUE(duv_test::wait_until([] { return snapshot_rtx_cache_stats().pt85_requests == 20; },
                                   std::chrono::seconds(10)));
  stop_control_rtx_listener(session);
  RtxCacheStats s = snapshot_rtx_cache_stats();
  EXPECT_EQ(h.packets_sent, 400u);
  EXPECT_EQ(s.inserts, 400u);
  EXPECT_EQ(s.pt85_requested_packets, 160u);
  // A request may be handled before its packets are cached, so the split between fulfilled and
  // missed depends on timing. Only the sum is fixed.
  EXPECT_EQ(s.pt85_fulfilled_packets + s.pt85_missed_packets, 160u);
  // The bursts move the time-sync reference, so the periodic count varies.
  EXPECT_GT(h.time_sync_packets_sent, 10u);
  EXPECT_EQ(h.time_sync_send_failures, 0u);
  close_socket_if_open(session.control_socket);
  close_socket_if_open(receiver);
  close_socket_if_open(data_sink);
}

// Discovery stores the endpoint proofs while the worker and the heartbeat copy
// the session's proof.
TEST(RtpTransportConcurrency, EndpointProofsStoredWhileSnapshotsCopyTheProof) {
  ControlSession session;
  std::atomic<bool> storing{true};
  std::thread store([&] {
    for (int i = 0; i < 2000; ++i) {
      TransportChainProof proof;
      proof.m7 = i % 2 == 0;
      // Both texts derive from the same number, so a copy that mixes two stores shows up as a
      // mismatch. They are also longer than the short-string buffer of the usual standard
      // libraries, so each assignment deals with heap memory that an unlocked reader could touch.
      proof.m7_text = "service_endpoint_seen_by_discovery_number_" + std::to_string(i);
      proof.m8 = proof.m7;
      proof.m8_text = proof.m7_text + "_and_its_address_text";
      store_bonjour_endpoint_proofs(session, proof);
    }
    storing = false;
  });
  while (storing.load()) {
    TransportChainProof copy = snapshot_transport_chain_proof(session);
    // A copy taken before the first store has no text to compare.
    if (!copy.m7_text.empty()) {
      EXPECT_EQ(copy.m8_text, copy.m7_text + "_and_its_address_text");
    }
  }
  store.join();
  EXPECT_EQ(snapshot_transport_chain_proof(session).m7_text, "service_endpoint_seen_by_discovery_number_1999");
}

}  // namespace
