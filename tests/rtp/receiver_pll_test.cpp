/*
 * Feeds synthetic timing requests to a receiver clock observer and checks how it seeds, accepts,
 * refuses, locks, filters and slews. PllFeeder keeps a local and a receiver clock, and
 * timing_request packs the receiver's time into the datagram that the observer reads. The observer
 * carries its state from one sample to the next, so the number and order of feeds decide each
 * outcome. The first valid request only sets the origin, which is why accepted counts run one
 * behind the feeds.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "rtp/receiver_pll.h"
#include "support/test_support.h"

namespace {

constexpr int64_t kSecond = 1'000'000'000;

// The time goes big-endian into bytes 24..31: whole seconds in the upper 32 bits, the fraction
// scaled by 2^32 in the lower. For example, 5.5 s becomes 00 00 00 05 80 00 00 00.
std::vector<uint8_t> timing_request(double receiver_seconds, uint8_t byte1 = 0xD2) {
  std::vector<uint8_t> d(32, 0);
  d[0] = 0x80;
  d[1] = byte1;
  double whole = std::floor(receiver_seconds);
  uint64_t ntp = (static_cast<uint64_t>(whole) << 32) |
                 static_cast<uint64_t>((receiver_seconds - whole) * 4294967296.0);
  for (int i = 0; i < 8; ++i) d[24 + i] = static_cast<uint8_t>(ntp >> (56 - 8 * i));
  return d;
}

// Feeds requests whose receiver clock advances (1 + ppm/1e6) times the local interval.
struct PllFeeder {
  ReceiverPllObserver o;
  // A double of this size resolves about 0.48 microseconds, so rounding can shift a 1 s step by
  // about 0.24 ppm. The tolerances of 0.5 ppm below leave room for that.
  double receiver = 3'900'000'000.0;
  int64_t local = 10 * kSecond;
  PllFeeder() { reset_receiver_pll(o, "test"); }
  void feed(double local_seconds, double ppm) {
    local += static_cast<int64_t>(local_seconds * kSecond);
    receiver += local_seconds * (1.0 + ppm / 1e6);
    observe_timing_request_at(o, timing_request(receiver), local, local);
  }
};

TEST(ReceiverPll, SeedsThenLocksOnTheFourthAcceptedSample) {
  PllFeeder f;
  f.feed(1.0, 0.0);
  EXPECT_EQ(f.o.samples, 1u);
  EXPECT_EQ(f.o.accepted, 0u);
  EXPECT_EQ(f.o.action, "seed_receiver_timing_origin");
  // These three are accepted but do not lock yet; the lock needs a fourth accepted sample, which
  // is the fifth feed.
  for (int i = 0; i < 3; ++i) f.feed(1.0, 0.0);
  EXPECT_FALSE(f.o.locked);
  f.feed(1.0, 0.0);
  EXPECT_TRUE(f.o.locked);
  EXPECT_NEAR(f.o.raw_ppm, 0.0, 0.5);
}

struct RejectCase {
  const char* name;
  double local_seconds;
  double ppm;
  const char* action;
};

class ReceiverPllReject : public testing::TestWithParam<RejectCase> {};

// The third feed shows which sample it was measured from. After the spike, an interval taken from
// the seed would cover 2 s and give (2500 + 100) / 2 = 1300 ppm; after too_soon it would give
// about 95 ppm. Only the refused sample as reference yields 100.
TEST_P(ReceiverPllReject, RefusedSamplesMoveTheReferenceButNotTheEstimate) {
  const RejectCase& c = GetParam();
  PllFeeder f;
  f.feed(1.0, 0.0);
  f.feed(c.local_seconds, c.ppm);
  EXPECT_EQ(f.o.rejected, 1u);
  EXPECT_EQ(f.o.accepted, 0u);
  EXPECT_EQ(f.o.action, c.action);
  f.feed(1.0, 100.0);  // measured from the refused sample
  EXPECT_EQ(f.o.accepted, 1u);
  EXPECT_NEAR(f.o.raw_ppm, 100.0, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiverPllReject,
                         testing::Values(RejectCase{"too_soon", 0.05, 0.0, "reject_interval_out_of_range"},
                                         RejectCase{"too_late", 31.0, 0.0, "reject_interval_out_of_range"},
                                         RejectCase{"spike", 1.0, 2500.0, "reject_ppm_spike"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiverPll, NonRequestsAndZeroOriginCountAsRejectedWithoutSamples) {
  PllFeeder f;
  observe_timing_request_at(f.o, timing_request(5.0, 0xD3), 1, 1);
  EXPECT_EQ(f.o.action, "reject_not_raop_timing_request");
  // Too short to hold the time at bytes 24..31, and its second byte is not 0xD2 either.
  observe_timing_request_at(f.o, std::vector<uint8_t>(20, 0x80), 1, 1);
  std::vector<uint8_t> zero = timing_request(0.0);
  observe_timing_request_at(f.o, zero, 1, 1);
  EXPECT_EQ(f.o.action, "reject_zero_receiver_origin_ntp");
  EXPECT_EQ(f.o.rejected, 3u);
  EXPECT_EQ(f.o.samples, 0u);
}

TEST(ReceiverPll, FilteringStartsWithTheFifthSample) {
  PllFeeder f;
  for (int i = 0; i < 5; ++i) f.feed(1.0, 0.0);
  f.feed(1.0, 100.0);
  // The five earlier feeds left the estimate at 0, so the new one is the filter weight times the
  // sample: 0.035 * 100 = 3.5 ppm.
  EXPECT_NEAR(f.o.filtered_ppm, 0.035 * 100.0, 0.05);
}

TEST(ReceiverPll, SwitchOffKeepsTheNominalPeriod) {
  duv_test::ScopedEnv off(kReceiverPllSlewSwitch, nullptr);
  PllFeeder f;
  // Six feeds are enough to lock, so the zero correction below comes from the switch and not from
  // a missing lock.
  for (int i = 0; i < 6; ++i) f.feed(1.0, 25.0);
  EXPECT_EQ(receiver_pll_applied_ppm(f.o), 0.0);
  ReceiverPllSnapshot s = snapshot_receiver_pll_at(f.o, f.local + 2 * kSecond);
  EXPECT_EQ(s.pll_ppm_applied, 0.0);
  EXPECT_DOUBLE_EQ(s.corrected_packet_ms, 7.981859410430839);
  EXPECT_EQ(s.last_sample_age_ms, 2000);
  EXPECT_EQ(s.action, "observe_only_nominal_rtp_clock_period_slew_disabled");
}

TEST(ReceiverPll, SwitchOnSlewsOneTenthPpmPerSampleUpToTenPpm) {
  duv_test::ScopedEnv on(kReceiverPllSlewSwitch, "1");
  PllFeeder f;
  for (int i = 0; i < 5; ++i) f.feed(1.0, 25.0);
  EXPECT_TRUE(f.o.locked);
  // A receiver that runs fast gets a negative correction, since its packets must come at a shorter
  // period. The first step is taken on the very sample that locks.
  EXPECT_NEAR(receiver_pll_applied_ppm(f.o), -0.1, 1e-9);
  f.feed(1.0, 25.0);
  EXPECT_NEAR(receiver_pll_applied_ppm(f.o), -0.2, 1e-9);
  // Unlimited steps would reach -20.2 ppm here; the correction stops at -10.
  for (int i = 0; i < 200; ++i) f.feed(1.0, 25.0);
  EXPECT_NEAR(receiver_pll_applied_ppm(f.o), -10.0, 1e-9);
  EXPECT_EQ(f.o.action, "lab_period_slew");
  ReceiverPllSnapshot s = snapshot_receiver_pll(f.o);
  EXPECT_NEAR(s.corrected_packet_ms, (1.0 - 10.0 / 1e6) * kNominalPacketMs, 1e-12);
  std::string line = format_receiver_pll_snapshot(s, std::nullopt);
  // 5 + 1 + 200 feeds make 206 samples, and the seed is not among the accepted ones.
  EXPECT_EQ(line.rfind("zeVAdez RECEIVER_PLL_1S: samples=206 accepted=205", 0), 0u) << line;
  EXPECT_NE(line.find(" role=lab_period_slew "), std::string::npos);
  EXPECT_NE(line.find(" pll_ppm_applied=-10.000 corrected_packet_ms=7.981780"), std::string::npos) << line;
}

TEST(ReceiverPll, ResetNamesItsReasonAndSnapshotBeforeSamplesHasNoAge) {
  ReceiverPllObserver o;
  EXPECT_EQ(snapshot_receiver_pll(o).action, "observe");
  reset_receiver_pll(o, "start_timing_responder");
  ReceiverPllSnapshot s = snapshot_receiver_pll(o);
  EXPECT_EQ(s.action, "reset:start_timing_responder");
  EXPECT_EQ(s.last_sample_age_ms, 0);
}

}  // namespace
