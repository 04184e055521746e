// The stream handle's side of the soft re-anchor: the position it continues
// from, what prepare and finish drop and mark, and the sender that drops the
// packet it held across a re-anchor instead of sending old numbering.
#include <gtest/gtest.h>

#include <condition_variable>

#include "rtp/rtx_cache_global.h"
#include "support/udp_peer_fixture.h"
#include "rtp/udp_receive.h"
#include "session/stream_reanchor.h"

namespace {

struct PrepareCase {
  const char* name;
  bool last_sent;
  uint16_t last_seq;
  uint32_t last_ts;
  uint16_t expected_seq;
  uint32_t expected_ts;
};

class PreparePosition : public testing::TestWithParam<PrepareCase> {};

TEST_P(PreparePosition, ContinuesAfterTheLastSentPacketOrTheEncoderState) {
  StreamHandle h;
  h.sender_enabled = true;  // as bound; no thread runs here
  h.next_sequence = 500;
  h.next_timestamp = 9000;
  h.last_sent_valid = GetParam().last_sent;
  h.last_sent_sequence = GetParam().last_seq;
  h.last_sent_timestamp = GetParam().last_ts;
  h.packet_queue.resize(3);
  h.pacing.started = true;
  uint16_t seq = 0;
  uint32_t ts = 0;
  ASSERT_TRUE(prepare_soft_rtp_reanchor(h, seq, ts, "test"));
  EXPECT_EQ(seq, GetParam().expected_seq);
  EXPECT_EQ(ts, GetParam().expected_ts);
  EXPECT_EQ(h.next_sequence, seq);
  EXPECT_EQ(h.next_timestamp, ts);
  EXPECT_TRUE(h.sender_paused);
  EXPECT_TRUE(h.packet_queue.empty());
  EXPECT_TRUE(h.marker_on_next_packet);
  EXPECT_FALSE(h.pacing.started);
  EXPECT_EQ(h.soft_reanchor_requests, 1u);
  h.packet_queue.resize(2);  // built during the FLUSH
  finish_soft_rtp_reanchor(h, true, "test");
  EXPECT_FALSE(h.sender_paused);
  EXPECT_EQ(h.packet_queue.size(), 2u);
  EXPECT_TRUE(h.marker_on_next_packet);
  EXPECT_EQ(h.soft_reanchor_success, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PreparePosition,
                         testing::Values(PrepareCase{"after_last_sent", true, 41, 7000, 42, 7352},
                                         PrepareCase{"wraps", true, 65535, 4294967200u, 0, 256},
                                         PrepareCase{"nothing_sent_yet", false, 0, 0, 500, 9000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrepareRefusal, ClosedOrUnboundHandleIsNotPreparedAndFinishStillResumes) {
  for (const bool closed : {true, false}) {
    StreamHandle h;
    h.closed = closed;
    h.sender_enabled = closed;  // a closed handle, or an open one without a bound socket
    h.packet_queue.resize(4);
    h.marker_on_next_packet = true;
    uint16_t seq = 0;
    uint32_t ts = 0;
    EXPECT_FALSE(prepare_soft_rtp_reanchor(h, seq, ts, "test"));
    EXPECT_EQ(h.soft_reanchor_requests, 0u);
    EXPECT_EQ(h.packet_queue.size(), 4u);
    finish_soft_rtp_reanchor(h, false, "test");
    EXPECT_TRUE(h.packet_queue.empty());
    EXPECT_FALSE(h.marker_on_next_packet);
    EXPECT_FALSE(h.sender_paused);
    EXPECT_EQ(h.soft_reanchor_success, 0u);
  }
}

// A clock that holds the sender inside its wait for the chosen packet until
// the test lets it go, and otherwise jumps to each target.
struct HoldingClock {
  std::mutex mutex;
  std::condition_variable cv;
  int64_t now = 1'000'000'000;
  size_t waits = 0;
  size_t hold_at = SIZE_MAX;
  bool holding = false;
  bool released = false;
  SenderClock clock() {
    return SenderClock{[this] {
                         std::lock_guard<std::mutex> lock(mutex);
                         return now;
                       },
                       [this](int64_t target) {
                         std::unique_lock<std::mutex> lock(mutex);
                         if (waits++ == hold_at) {
                           holding = true;
                           cv.notify_all();
                           cv.wait(lock, [this] { return released; });
                         }
                         now = std::max(now, target);
                       }};
  }
};

struct SentPacket {
  uint16_t seq = 0;
  bool marker = false;
};

std::vector<SentPacket> drain(int sink) {
  std::vector<SentPacket> out;
  while (wait_udp_readable(sink, 200)) {
    std::optional<UdpDatagram> d = read_udp_datagram(sink, 2048);
    if (!d || d->bytes.size() < 12) continue;
    out.push_back({static_cast<uint16_t>(d->bytes[2] << 8 | d->bytes[3]), (d->bytes[1] & 0x80) != 0});
  }
  return out;
}

TEST(SoftReanchorConcurrency, ThePacketHeldAcrossPrepareNeverReachesTheWire) {
  reset_rtx_cache();
  int sink = kInvalidSocket;
  uint16_t sink_port = 0;
  ASSERT_TRUE(open_udp_socket(sink, sink_port, UdpSocketRole::Control, 0));
  HoldingClock clock;
  clock.hold_at = 1;  // the second packet
  StreamHandle h;
  h.sender_clock = clock.clock();
  rtp_test::bind_loopback_handle(h, sink_port, 0, kInvalidSocket, 0);
  h.next_sequence = 1000;
  h.next_timestamp = 352000;
  rtp_test::produce_packets(h, 2);
  {
    std::unique_lock<std::mutex> lock(clock.mutex);
    ASSERT_TRUE(clock.cv.wait_for(lock, std::chrono::seconds(10), [&] { return clock.holding; }));
  }
  uint16_t seq = 0;
  uint32_t ts = 0;
  ASSERT_TRUE(prepare_soft_rtp_reanchor(h, seq, ts, "test"));
  EXPECT_EQ(seq, 1001);  // the number of the packet in hand
  // The whole re-anchor ends while the sender still waits for that packet's
  // deadline (a FLUSH answered quickly): the sender is no longer paused when it
  // wakes, and only the re-anchor it missed tells it the packet is stale.
  finish_soft_rtp_reanchor(h, true, "test");
  {
    std::lock_guard<std::mutex> lock(clock.mutex);
    clock.released = true;
  }
  clock.cv.notify_all();
  rtp_test::produce_packets(h, 1);
  ASSERT_TRUE(close_stream_handle(h));
  const std::vector<SentPacket> sent = drain(sink);
  close_socket_if_open(sink);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].seq, 1000);
  EXPECT_EQ(sent[1].seq, 1001);
  EXPECT_TRUE(sent[1].marker) << "the first packet after the FLUSH carries the marker";
  EXPECT_EQ(h.packets_sent, 2u);
}

}  // namespace
