/*
 * Checks how encoded packets are numbered, marked, classified and sealed as they enter the packet
 * queue. The fixture has no sender, so each test enqueues and then reads sequence, timestamp,
 * marker and wire bytes straight from the queue. All of these advance from counters in the handle,
 * which tests preset to reach a wrap quickly. The last tests cover volume limits and repeated
 * closing on a bare handle.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "pipeline/stream_enqueue.h"
#include "pipeline/stream_handle.h"

namespace {

// A handle without a data socket: its packets stay queued, so the numbering
// can be read back from the queue.
struct QueueOnlyHandle : testing::Test {
  StreamHandle h;
  // The mutex is held around the call, so enqueue_alac_packet_for_rtp must not lock it again:
  // std::mutex is not recursive.
  void enqueue(size_t payload_bytes, uint32_t frames = 352, EncodedAlacPacket encoded = {}) {
    std::lock_guard<std::mutex> lock(h.mutex);
    enqueue_alac_packet_for_rtp(h, std::vector<uint8_t>(payload_bytes, 0x11), frames, encoded);
  }
  std::vector<uint8_t> trailer(size_t index) const {
    const std::vector<uint8_t>& w = h.packet_queue[index].packet.wire;
    // The last 8 bytes of the wire image are the nonce.
    return {w.end() - 8, w.end()};
  }
  // Queues one packet and takes it out again, as a sender would: its nonce trailer.
  std::vector<uint8_t> enqueue_and_take_trailer() {
    enqueue(1);
    std::vector<uint8_t> t = trailer(h.packet_queue.size() - 1);
    // Removing the packet keeps the queue far below its 1024-packet limit over the tens of
    // thousands of calls made below.
    h.packet_queue.pop_back();
    return t;
  }
};

TEST_F(QueueOnlyHandle, NonContractFrameCountIsDroppedWithoutAGap) {
  h.next_sequence = 100;
  // A wrong frame count, an empty payload and a zero count are each refused before a number is
  // used up, so the next good packet still gets 100.
  enqueue(80, 300);
  enqueue(0);
  enqueue(80, 0);
  EXPECT_TRUE(h.packet_queue.empty());
  // A search with rfind from position 0 tests for a prefix. The text still opens with the
  // 300-frame drop after the two later refusals.
  EXPECT_EQ(h.proof.m2_text.rfind("ALAC352_FRAME_CONTRACT_GUARD_DROP: frame_delta=300 expected=352", 0), 0u);
  enqueue(80);
  ASSERT_EQ(h.packet_queue.size(), 1u);
  EXPECT_EQ(h.packet_queue[0].sequence, 100);
  EXPECT_EQ(h.next_sequence, 101);
}

TEST_F(QueueOnlyHandle, MarkerOnFirstPacketAndAfterReanchorOnly) {
  enqueue(80);
  enqueue(80);
  // The flag is used up by the next packet: the third is marked and the fourth is not.
  h.marker_on_next_packet = true;
  enqueue(80);
  enqueue(80);
  std::vector<bool> markers;
  for (const RtpQueuedPacket& p : h.packet_queue) markers.push_back(p.packet.marker);
  EXPECT_EQ(markers, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(h.packet_queue[0].packet.packet_index, 1u);
  EXPECT_EQ(h.packet_queue[3].packet.packet_index, 4u);
}

TEST_F(QueueOnlyHandle, SequenceAndTimestampWrap) {
  h.next_sequence = 0xFFFF;
  h.next_timestamp = 0xFFFFFFFFu - 255;
  enqueue(80);
  enqueue(80);
  EXPECT_EQ(h.packet_queue[1].sequence, 0);
  // The first timestamp is 256 short of the 32-bit wrap, so adding 352 frames lands on 96.
  EXPECT_EQ(h.packet_queue[1].timestamp, 96u);
  // The top bit of the second RTP byte is the marker, so it is masked off to leave the payload
  // type.
  EXPECT_EQ(h.packet_queue[1].packet.wire[1] & 0x7F, 96);
}

// The last five fields are the expected counters; one small packet can raise several of them.
struct SmallCase {
  size_t bytes;
  const char* origin;
  bool low_energy;
  bool underflow;
  uint64_t small, from_real, low, zero_pad, under;
};

class SmallPacketCounters : public QueueOnlyHandle, public testing::WithParamInterface<SmallCase> {};

TEST_P(SmallPacketCounters, PayloadsUpTo64BytesCountAsSmallByOrigin) {
  const SmallCase& c = GetParam();
  EncodedAlacPacket e;
  e.origin = c.origin;
  e.low_energy = c.low_energy;
  e.underflow = c.underflow;
  enqueue(c.bytes, 352, e);
  EXPECT_EQ(h.alac_small_packets, c.small);
  EXPECT_EQ(h.small_from_real_pcm, c.from_real);
  EXPECT_EQ(h.small_low_energy, c.low);
  EXPECT_EQ(h.small_flush_zero_pad, c.zero_pad);
  EXPECT_EQ(h.small_underflow, c.under);
  EXPECT_EQ(h.packet_queue.back().small, c.small == 1);
  EXPECT_EQ(h.origin_underflow, c.underflow ? 1u : 0u);
}

// 64 bytes is still small and 65 is not. Low-energy audio counts as real PCM as well, zero padding
// with underflow raises both of those counters, and an unknown origin counts only in the total.
INSTANTIATE_TEST_SUITE_P(Cases, SmallPacketCounters,
                         testing::Values(SmallCase{64, "real_pcm_audio", false, false, 1, 1, 0, 0, 0},
                                         SmallCase{65, "real_pcm_audio", false, false, 0, 0, 0, 0, 0},
                                         SmallCase{10, "real_pcm_low_energy", true, false, 1, 1, 1, 0, 0},
                                         SmallCase{10, "encoder_flush_zero_pad", false, true, 1, 0, 0, 1, 1},
                                         SmallCase{10, "unknown", false, false, 1, 0, 0, 0, 0}));

TEST_F(QueueOnlyHandle, NoncesNeverRepeatAcrossWrapsAndReanchors) {
  h.next_sequence = 40000;
  // One full round of 16-bit sequence numbers plus three packets that reuse them.
  constexpr size_t kPackets = 65536 + 3;
  std::vector<std::vector<uint8_t>> trailers;
  for (size_t i = 0; i < kPackets; ++i) trailers.push_back(enqueue_and_take_trailer());
  // The first 65536 packets carry the sequence number alone; then the count goes on.
  EXPECT_EQ(trailers[0], (std::vector<uint8_t>{0x40, 0x9C, 0, 0, 0, 0, 0, 0}));
  // The sequence number itself wrapped at packet 25536, since 40000 + 25536 = 65536, yet the third
  // byte stays 0: it follows the number of packets, not the wrap. 40000 is 0x9C40, stored low byte
  // first.
  EXPECT_EQ(trailers[65535][2], 0);
  EXPECT_EQ(trailers[65536], (std::vector<uint8_t>{0x40, 0x9C, 1, 0, 0, 0, 0, 0}));
  // A re-anchor that takes back sequence numbers already used still gets fresh nonces.
  h.next_sequence = static_cast<uint16_t>(h.next_sequence - 2);
  // This packet carries 40001, already used by packets 1 and 65537. A nonce may not serve twice
  // under one key, so the count has to tell them apart.
  trailers.push_back(enqueue_and_take_trailer());
  std::set<std::vector<uint8_t>> seen;
  for (size_t i = 0; i < trailers.size(); ++i) EXPECT_TRUE(seen.insert(trailers[i]).second) << i;
}

TEST_F(QueueOnlyHandle, WithoutASenderTheQueueKeepsOnlyTheNewestPackets) {
  h.next_sequence = 500;
  for (int i = 0; i < 1024 + 10; ++i) enqueue(80);
  EXPECT_EQ(h.packet_queue.size(), 1024u);
  // With 1034 packets for 1024 places the ten oldest go, numbers 500 to 509.
  EXPECT_EQ(h.unsent_packets_dropped, 10u);
  EXPECT_EQ(h.packet_queue.front().sequence, 510);
  EXPECT_EQ(h.packet_queue.back().sequence, 500 + 1024 + 9);
}

TEST(StreamHandleVolume, GainIsClampedToTheSpeakerRange) {
  StreamHandle h;
  // The floor is 10 to the power -5.5, or -110 dB, so even a gain of 0 is stored as a positive
  // value.
  for (auto [gain, stored] : {std::pair{0.0f, 3.1622776e-6f}, {2.5f, 1.0f}, {0.5f, 0.5f}}) {
    set_volume(h, gain);
    EXPECT_FLOAT_EQ(h.volume_gain, stored);
  }
}

TEST(StreamHandleVolume, NotANumberKeepsTheLevelInForce) {
  StreamHandle h;
  set_volume(h, 0.5f);
  // Comparisons with NaN are false, so a plain clamp would let it through; the call has to leave
  // the old gain alone.
  set_volume(h, std::numeric_limits<float>::quiet_NaN());
  EXPECT_FLOAT_EQ(h.volume_gain, 0.5f);
}

TEST(StreamHandleClose, SecondCloseIsHarmlessAndSocketIsClosed) {
  StreamHandle h;
  EXPECT_TRUE(close_stream_handle(h));
  // Closing again must report success too, so callers need not track whether it was done.
  EXPECT_TRUE(close_stream_handle(h));
  EXPECT_EQ(h.data_socket, -1);
}

}  // namespace
