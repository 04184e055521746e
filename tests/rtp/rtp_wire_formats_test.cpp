// Time-sync, retransmission and timing datagrams, byte for byte.
#include <gtest/gtest.h>

#include "rtp/rtx_request.h"
#include "rtp/time_sync.h"
#include "rtp/timing_reply.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(TimeSyncPacket, LayoutAndSharedSequenceWrap) {
  // Starting at the last 16-bit value makes the first packet carry 0xFF 0xFF in bytes 2 and 3, and
  // the second wrap to zero.
  g_pt84_sequence = 65535;
  Bytes a = build_pt84_sync_packet(0xA1B2C3D4, 0x0102030405060708);
  Bytes b = build_pt84_sync_packet(7, 0);
  // The RTP timestamp appears twice, in bytes 4 to 7 and again in 16 to 19, around the 8-byte NTP
  // time. All are high byte first.
  EXPECT_EQ(a, (Bytes{0x90, 0xD4, 0xFF, 0xFF, 0xA1, 0xB2, 0xC3, 0xD4, 1, 2, 3, 4, 5, 6, 7, 8, 0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 0);
  EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 8), Bytes(b.begin() + 16, b.end()));
}

TEST(TimeSyncClock, NtpFromUnixTicks) {
  // NTP counts from 1900, which is 2208988800 seconds before the Unix epoch, with whole seconds in
  // the upper 32 bits. At 100 ns a tick, 15,000,000 ticks are 1.5 s: one more second, and half of
  // 2^32, 2147483648, as the fraction.
  for (auto [ticks, ntp] : {std::pair<uint64_t, uint64_t>{0, 2208988800ULL << 32},
                            {10'000'000, 2208988801ULL << 32},
                            {15'000'000, (2208988801ULL << 32) | 2147483648ULL}}) {
    EXPECT_EQ(ntp_time_from_unix_100ns(ticks), ntp) << ticks;
  }
  uint64_t now = ntp_time_now();
  // A present-day Unix time is below this bound, so a reading that lacks the 1900 offset fails.
  EXPECT_GT(now >> 32, 3'900'000'000ULL);
}

// For a refused datagram the start, count and shape are placeholders: the test returns before it
// compares them.
struct Pt85Case {
  const char* name;
  Bytes datagram;
  bool from_receiver;
  bool accepted;
  uint16_t start;
  uint16_t count;
  const char* shape;
};

class Pt85Parse : public testing::TestWithParam<Pt85Case> {};

TEST_P(Pt85Parse, LayoutsClampsAndRefusals) {
  const Pt85Case& c = GetParam();
  std::optional<Pt85Request> r = parse_pt85_request(c.datagram, c.from_receiver);
  ASSERT_EQ(r.has_value(), c.accepted);
  if (!r) return;
  EXPECT_EQ(r->start_sequence, c.start);
  EXPECT_EQ(r->count, c.count);
  EXPECT_EQ(r->parse_shape, c.shape);
  // From 12 bytes on, the start and count are read at offsets 8 and 10. Shorter accepted datagrams
  // have them at 4 and 6.
  EXPECT_EQ(r->canonical_offsets, c.datagram.size() >= 12);
}

// The accepted cases cover both layouts and the limits on the count: 0 becomes 1, and 0x03E8,
// which is 1000, becomes 256. Eight bytes are enough for the short layout and seven are refused.
// In the first byte, 0xA0 (padding bit) is accepted, while 0x90 (extension), 0x81 (one CSRC) and
// 0xC0 (version 3) are not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pt85Parse,
    testing::Values(
        Pt85Case{"canonical", {0x80, 0xD5, 0, 1, 0, 0, 0, 0, 0x03, 0xE8, 0, 3}, true, true, 1000, 3,
                 "raop_8byte_header_offsets_8_10_marker"},
        Pt85Case{"markerless", {0x80, 0x55, 0, 1, 0, 0, 0, 0, 0x03, 0xE8, 0, 3}, true, true, 1000, 3,
                 "raop_8byte_header_offsets_8_10_markerless_tolerated"},
        Pt85Case{"local", {0xA0, 0xD5, 0, 1, 0, 0, 0, 0, 0, 5, 0, 1}, false, true, 5, 1,
                 "local_or_lab_8byte_header_offsets_8_10_marker"},
        Pt85Case{"legacy", {0x80, 0xD5, 0, 1, 0xFF, 0xFF, 0, 2}, true, true, 65535, 2, "legacy_receiver_offsets_4_6"},
        Pt85Case{"legacy_lab", {0x80, 0xD5, 0, 1, 0, 9, 0, 2, 0}, false, true, 9, 2, "legacy_lab_offsets_4_6"},
        Pt85Case{"count_zero", {0x80, 0xD5, 0, 1, 0, 0, 0, 0, 0, 7, 0, 0}, true, true, 7, 1,
                 "raop_8byte_header_offsets_8_10_marker"},
        Pt85Case{"count_1000", {0x80, 0xD5, 0, 1, 0, 0, 0, 0, 0, 7, 0x03, 0xE8}, true, true, 7, 256,
                 "raop_8byte_header_offsets_8_10_marker"},
        Pt85Case{"too_short", {0x80, 0xD5, 0, 1, 0, 9, 0}, true, false, 0, 0, ""},
        Pt85Case{"extension", {0x90, 0xD5, 0, 1, 0, 0, 0, 0, 0, 7, 0, 1}, true, false, 0, 0, ""},
        Pt85Case{"version3", {0xC0, 0xD5, 0, 1, 0, 0, 0, 0, 0, 7, 0, 1}, true, false, 0, 0, ""},
        Pt85Case{"csrc", {0x81, 0xD5, 0, 1, 0, 0, 0, 0, 0, 7, 0, 1}, true, false, 0, 0, ""},
        Pt85Case{"time_sync", {0x90, 0xD4, 0, 1, 0, 0, 0, 0, 0, 7, 0, 1}, true, false, 0, 0, ""},
        Pt85Case{"other_type", {0x80, 0xD6, 0, 1, 0, 0, 0, 0, 0, 7, 0, 1}, true, false, 0, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The number in the wire bytes and the one in the record are set apart, so a test can make them
// disagree. The wire is a 12-byte RTP header and one payload byte.
RtpWirePacket cached(uint16_t wire_seq, uint16_t recorded_seq, uint8_t byte0 = 0x80, uint8_t recorded_type = 96) {
  RtpWirePacket p;
  p.wire = {byte0, 96, static_cast<uint8_t>(wire_seq >> 8), static_cast<uint8_t>(wire_seq), 0, 0, 0, 0, 0, 0, 0, 0, 9};
  p.sequence = recorded_seq;
  p.payload_type = recorded_type;
  return p;
}

TEST(CachedPacketVerification, ReasonsInOrder) {
  struct Case {
    RtpWirePacket packet;
    bool ok;
    std::string reason;
  };
  RtpWirePacket short_packet = cached(5, 5);
  // One byte less than the fixed RTP header.
  short_packet.wire.resize(11);
  // Sequence 5 is requested throughout, and each failing packet breaks a single rule. With
  // cached(6, 5) the wire holds the wrong number; with cached(5, 4) the wire is right and only the
  // record differs.
  std::vector<Case> cases{{cached(5, 5), true, "ok"},
                          {short_packet, false, "wire_too_short"},
                          {cached(5, 5, 0x40), false, "not_rtp_v2"},
                          {cached(5, 5, 0x90), false, "unexpected_csrc_or_extension"},
                          {cached(5, 5, 0x80, 106), false, "wire_proof_payload_type_mismatch_wire_96_proof_106"},
                          {cached(6, 5), false, "sequence_mismatch_cached_6_requested_5"},
                          {cached(5, 4), false, "proof_sequence_mismatch_4"}};
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_EQ(verify_cached_rtp_packet(c.packet, 5, &reason), c.ok) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(RetransmissionReply, HeaderThenTheCachedDatagramWhole) {
  RtpWirePacket p = cached(1000, 1000);
  Bytes reply = build_pt86_reply(0x0102, 1000, p);
  // The reply's own sequence 0x0102 sits in bytes 2 and 3, and the requested number 1000, or
  // 0x03E8, in bytes 8 and 9. The original datagram follows from byte 10 with its header intact.
  Bytes head{0x80, 0xD6, 0x01, 0x02, 0, 0, 0, 0, 0x03, 0xE8};
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 10), head);
  EXPECT_EQ(Bytes(reply.begin() + 10, reply.end()), p.wire);
}

TEST(RetransmissionStimulus, TwelveBytesWithTheProcessSequence) {
  // The process-wide counter is set so both packets are predictable: the first uses 0xB003, the
  // second 0xB004. The counts are clamped as well, 0 to 1 and 300 to 256, which is written as the
  // bytes 1, 0.
  g_pt85_request_sequence = 0xB003;
  Bytes a = build_pt85_stimulus_request(65535, 0);
  Bytes b = build_pt85_stimulus_request(1, 300);
  EXPECT_EQ(a, (Bytes{0x80, 0xD5, 0xB0, 0x03, 0, 0, 0, 0, 0xFF, 0xFF, 0, 1}));
  EXPECT_EQ(b, (Bytes{0x80, 0xD5, 0xB0, 0x04, 0, 0, 0, 0, 0, 1, 1, 0}));
}

TEST(RetransmissionStimulus, OnlyExactSpellingsSwitchItOn) {
  for (auto [value, on] : {std::pair<const char*, bool>{"1", true}, {"true", true}, {"TRUE", true}, {"yes", false},
                           {"on", false}, {"True", false}, {nullptr, false}}) {
    duv_test::ScopedEnv env("ZEVADEZ_M5_STIMULUS", value);
    EXPECT_EQ(m5_stimulus_enabled(), on) << (value ? value : "unset");
  }
}

// Successive readings are 1, 2 and so on, so the last byte of a timestamp in the reply tells which
// reading filled it. Tests set it back to zero before building a reply.
uint64_t fake_ntp_counter = 0;
uint64_t fake_ntp() { return ++fake_ntp_counter; }

TEST(TimingReply, TimingRequestGetsCopiedFieldsAndTwoReadings) {
  Bytes request(32, 0);
  Bytes head{0x80, 0xD2, 0x00, 0x07, 0xAA, 0xBB, 0xCC, 0xDD};
  std::copy(head.begin(), head.end(), request.begin());
  // Eight different bytes, 0x11 to 0x88, make a shifted or reordered copy visible when the reply
  // returns them in bytes 8 to 15.
  for (int i = 0; i < 8; ++i) request[24 + i] = static_cast<uint8_t>(0x11 * (i + 1));
  fake_ntp_counter = 0;
  Bytes reply = build_timing_reply_with(request, fake_ntp);
  ASSERT_EQ(reply.size(), 32u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), (Bytes{0x80, 0xD3, 0x00, 0x07, 0xAA, 0xBB, 0xCC, 0xDD}));
  EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 16), Bytes(request.begin() + 24, request.end()));
  // Bytes 16 to 23 hold the first clock reading and 24 to 31 the second, so the clock is read anew
  // for the later field.
  EXPECT_EQ(reply[23], 1);
  EXPECT_EQ(reply[31], 2);
}

TEST(TimingReply, NtpClientGetsAServerReply) {
  Bytes request(48, 0);
  // In NTP this byte means version 4, mode 3 (client). The reply's 0x24 keeps the version and
  // changes the mode to 4 (server).
  request[0] = 0x23;
  request[2] = 6;
  for (int i = 0; i < 8; ++i) request[40 + i] = static_cast<uint8_t>(i + 1);
  fake_ntp_counter = 0;
  Bytes reply = build_timing_reply_with(request, fake_ntp);
  ASSERT_EQ(reply.size(), 48u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 16), (Bytes{0x24, 1, 6, 0xEC, 0, 0, 0, 0, 0, 0, 0, 0, 'Q', 'O', 'N', 'T'}));
  EXPECT_EQ(reply[23], 1);
  // The client's transmit time, bytes 40 to 47, comes back as the originate time in bytes 24 to
  // 31. The first clock reading serves both the reference and the receive time, and the second is
  // the transmit time.
  EXPECT_EQ(Bytes(reply.begin() + 24, reply.begin() + 32), Bytes(request.begin() + 40, request.end()));
  EXPECT_EQ(reply[39], 1);
  EXPECT_EQ(reply[47], 2);
}

TEST(TimingReply, OtherDatagramsGetNothing) {
  Bytes no_marker(32, 0);
  no_marker[0] = 0x80;
  // This is 0xD2 with the marker bit cleared, so a datagram of the right length is still refused.
  no_marker[1] = 0x52;
  for (const Bytes& d : {Bytes{}, Bytes{1, 2, 3}, no_marker, Bytes(40, 0x80), Bytes(47, 0)}) {
    EXPECT_TRUE(build_timing_reply(d).empty()) << d.size();
  }
  // One byte more than the refused 47 is enough: an all-zero datagram of 48 bytes is answered even
  // though its mode bits are not a client's.
  EXPECT_EQ(build_timing_reply(Bytes(48, 0)).size(), 48u);
}

TEST(TimingReply, SelfTestPasses) {
  TimingSelfTest t = run_timing_reply_self_test();
  EXPECT_TRUE(t.passed);
  EXPECT_TRUE(t.seq_copied && t.cookie_copied && t.origin_copied);
  EXPECT_EQ(t.response_header, "80d3");
}

}  // namespace
