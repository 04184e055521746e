/*
 * Checks how the first sequence number, SSRC and timestamp of an RTP stream follow from
 * environment variables and a seed text, and how ticks and payload types are converted. The seed
 * text outlives a single call and takes precedence over the direct timestamp variable, so tests
 * that depend on the timestamp source set or clear it before they make an epoch.
 */
#include <gtest/gtest.h>

#include "rtp/rtp_epoch.h"
#include "support/test_support.h"

namespace {

struct EpochNumberCase {
  const char* seq;   // ZEVADEZ_INITIAL_RTP_SEQ, nullptr: unset
  const char* ssrc;  // ZEVADEZ_INITIAL_RTP_SSRC
  int expected_seq;  // -1: random but not zero
  int64_t expected_ssrc;  // -1: random but not zero
};

class RtpEpochNumbers : public testing::TestWithParam<EpochNumberCase> {};

TEST_P(RtpEpochNumbers, LabVariablesPinTheNumbersAndZeroIsNeverUsed) {
  const EpochNumberCase& c = GetParam();
  duv_test::ScopedEnv seq("ZEVADEZ_INITIAL_RTP_SEQ", c.seq);
  duv_test::ScopedEnv ssrc("ZEVADEZ_INITIAL_RTP_SSRC", c.ssrc);
  RtpEpoch e = make_initial_rtp_epoch();
  EXPECT_NE(e.sequence, 0);
  EXPECT_NE(e.ssrc, 0u);
  // For a random number only the checks against zero above apply.
  if (c.expected_seq >= 0) {
    EXPECT_EQ(e.sequence, c.expected_seq);
  }
  if (c.expected_ssrc >= 0) {
    EXPECT_EQ(e.ssrc, static_cast<uint32_t>(c.expected_ssrc));
  }
}

// The number's prefix picks its base: 070000 is octal, 7 * 4096 = 28672. Trailing letters are
// dropped, so 123abc gives 123, while text without leading digits counts as unset. A sequence of
// 0, or 0x10000 with its low 16 bits all zero, becomes 1; an SSRC of 0 becomes a fixed nonzero
// value.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtpEpochNumbers,
    testing::Values(EpochNumberCase{"0x1234", nullptr, 0x1234, -1}, EpochNumberCase{"0", nullptr, 1, -1},
                    EpochNumberCase{"0x10000", nullptr, 1, -1}, EpochNumberCase{"070000", nullptr, 28672, -1},
                    EpochNumberCase{"123abc", nullptr, 123, -1}, EpochNumberCase{"abc", nullptr, -1, -1},
                    EpochNumberCase{nullptr, "0", -1, 0x514F2807}, EpochNumberCase{nullptr, "0x1FFFFFFFF", -1, 0xFFFFFFFF},
                    EpochNumberCase{nullptr, "-1", -1, 0xFFFFFFFF}));

TEST(RtpEpochTimestamp, DirectValueUnlessThePerformanceCounterSeedIsSet) {
  duv_test::ScopedEnv direct("ZEVADEZ_INITIAL_RTP_TIMESTAMP_44100", "1000");
  set_wasapi_qpc_seed_text(std::nullopt);
  RtpEpoch plain = make_initial_rtp_epoch();
  EXPECT_EQ(plain.timestamp, 1000u);
  EXPECT_EQ(plain.source_text, "ZEVADEZ_INITIAL_RTP_TIMESTAMP_44100 direct");

  set_wasapi_qpc_seed_text("20000000");
  RtpEpoch seeded = make_initial_rtp_epoch();
  // Only the source text is compared, because the random salt makes the timestamp itself
  // unpredictable.
  EXPECT_EQ(seeded.source_text, "ZEVADEZ_WASAPI_QPC_100NS=20000000 -> 44.1kHz ticks salt_xor=random");

  // A seed that does not parse is passed over, and the direct variable applies again.
  set_wasapi_qpc_seed_text("not a number");
  EXPECT_EQ(make_initial_rtp_epoch().source_text, "ZEVADEZ_INITIAL_RTP_TIMESTAMP_44100 direct");
  set_wasapi_qpc_seed_text(std::nullopt);
}

TEST(RtpEpochTimestamp, SessionSourceSetsOrClearsTheSeed) {
  seed_rtp_epoch_source(SourceKind::WasapiLoopback);
  ASSERT_TRUE(wasapi_qpc_seed_text().has_value());
  EXPECT_TRUE(parse_rtp_epoch_number(wasapi_qpc_seed_text()->c_str()).has_value());
  for (SourceKind kind : {SourceKind::AudioFile, SourceKind::TestTone, SourceKind::Unknown}) {
    // Seeding again in each round gives every kind something to clear; otherwise the later kinds
    // would pass on a seed already gone.
    seed_rtp_epoch_source(SourceKind::WasapiLoopback);
    seed_rtp_epoch_source(kind);
    EXPECT_FALSE(wasapi_qpc_seed_text().has_value());
  }
  duv_test::ScopedEnv direct("ZEVADEZ_INITIAL_RTP_TIMESTAMP_44100", nullptr);
  EXPECT_EQ(make_initial_rtp_epoch().source_text, "system_time_44k salt_xor=random");
}

TEST(RtpEpochTimestamp, TicksConvertWithoutOverflow) {
  EXPECT_EQ(ticks_to_rtp_44100(10'000'000, 10'000'000), 44100u);
  EXPECT_EQ(ticks_to_rtp_44100(5'000'000, 10'000'000), 22050u);
  // 400 days in nanoseconds is about 3.5e16, and times 44100 that is about 1.5e21, beyond 64 bits,
  // so a plain multiply before the divide would overflow. The true tick count also exceeds 32
  // bits, and the result is expected to wrap to its low 32.
  uint64_t days = 400ULL * 86400 * 1'000'000'000;
  EXPECT_EQ(ticks_to_rtp_44100(days, 1'000'000'000), static_cast<uint32_t>(400ULL * 86400 * 44100));
}

TEST(RtpPayloadType, OnlyPayloadType106SurvivesNormalisation) {
  for (auto [requested, wire] : {std::pair{106, 106}, {96, 96}, {103, 96}, {0, 96}, {-1, 96}}) {
    EXPECT_EQ(normalize_rtp_payload_type(requested), wire) << requested;
  }
}

}  // namespace
