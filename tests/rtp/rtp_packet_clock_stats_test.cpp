/*
 * Feeds sent packets with explicit send times into the RTP clock statistics and checks sequence
 * tracking, the loss model, jitter and the report line. Passing the time in keeps the results
 * independent of the machine's scheduling. The statistics build up in one object, so each packet
 * is judged against those noted before it.
 */
#include <gtest/gtest.h>

#include "rtp/rtp_packet_clock_stats.h"

namespace {

// 352 frames at 44100 Hz in nanoseconds, rounded down.
constexpr int64_t kPacketNs = 7'981'859;

struct SentPacket {
  uint16_t seq;
  uint32_t ts;
};

struct ClockStatsCase {
  const char* name;
  std::vector<SentPacket> packets;
  uint64_t expected;
  // Expected minus noted packets; it goes negative when more packets were noted than the sequence
  // span covers.
  int64_t lost;
  uint64_t seq_gaps;
  uint64_t restarts;
  uint64_t wraps;
  uint16_t max_seq;
};

class RtpPacketClockStatsCases : public testing::TestWithParam<ClockStatsCase> {};

TEST_P(RtpPacketClockStatsCases, SequenceTrackingAndLossModel) {
  const ClockStatsCase& c = GetParam();
  RtpPacketClockStats s;
  int64_t now = 1'000'000'000;
  for (const SentPacket& p : c.packets) {
    note_rtp_packet_clock_at(s, p.seq, p.ts, 100, 352, now);
    now += kPacketNs;
  }
  EXPECT_EQ(s.packets, c.packets.size());
  EXPECT_EQ(s.expected, c.expected);
  EXPECT_EQ(s.lost_model, c.lost);
  EXPECT_EQ(s.sequence_gap_count, c.seq_gaps);
  EXPECT_EQ(s.restart_suspect_count, c.restarts);
  EXPECT_EQ(s.wrap_count, c.wraps);
  EXPECT_EQ(s.max_sequence, c.max_seq);
  EXPECT_EQ(s.bytes, 100 * c.packets.size());
}

// In jump_ahead, 100 to 105 spans six numbers with two packets noted, so four are lost, and the
// jump also counts as a suspected restart. In step_back the highest number stays 100, the span
// stays 1, and two packets give 1 - 2 = -1. The step from 65535 to 0 is a wrap and not a gap.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtpPacketClockStatsCases,
    testing::Values(ClockStatsCase{"in_order", {{10, 1000}, {11, 1352}, {12, 1704}}, 3, 0, 0, 0, 0, 12},
                    ClockStatsCase{"wrap", {{65535, 0}, {0, 352}}, 2, 0, 0, 0, 1, 0},
                    ClockStatsCase{"jump_ahead", {{100, 0}, {105, 352}}, 6, 4, 1, 1, 0, 105},
                    ClockStatsCase{"step_back", {{100, 0}, {90, 352}}, 1, -1, 1, 0, 0, 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RtpPacketClockReport, BeforeAnyPacketEverythingOptionalIsNone) {
  std::string line = format_rtp_packet_clock_stats(RtpPacketClockStats{}, "zeVAdez RTP EGRESS FINAL");
  EXPECT_EQ(line.rfind("zeVAdez RTP EGRESS FINAL: enabled=false source=rtp_packet_clock_352_highres", 0), 0u);
  for (const char* part : {" base_seq=None", " jitter_ticks=0.000", " last_seq=None", " last_seq_valid=false",
                           " last_abs_d_ticks=None", " rtp_timestamp_delta=352", " clock_rate=44100"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part;
  }
}

TEST(RtpPacketClockReport, EvenSendsHaveNoJitterAndOneLateSendRaisesIt) {
  RtpPacketClockStats s;
  for (int i = 0; i < 10; ++i) {
    // Multiplying before dividing keeps each send time within 1 ns of exact, so rounding does not
    // build up into jitter.
    note_rtp_packet_clock_at(s, static_cast<uint16_t>(i), static_cast<uint32_t>(352 * i), 100, 352,
                             i * 1'000'000'000LL * 352 / 44100);
  }
  std::string even = format_rtp_packet_clock_stats(s, "p");
  EXPECT_NE(even.find(" jitter_ticks=0.000"), std::string::npos) << even;
  EXPECT_NE(even.find(" last_seq_valid=true last_timestamp_valid=true"), std::string::npos);
  // This packet is 1 ms late, which is 44.1 ticks. Jitter moves by a sixteenth of the difference,
  // from about 0 to 44.1 / 16 = 2.76.
  note_rtp_packet_clock_at(s, 10, 3520, 100, 352, 10 * 1'000'000'000LL * 352 / 44100 + 1'000'000);
  EXPECT_NEAR(s.jitter, 44.1 / 16, 0.01);
  EXPECT_NEAR(*s.last_abs_transit_diff_ms, 1.0, 0.001);
}

}  // namespace
