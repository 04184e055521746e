#include "playback/worker/recovery_cycle_policy.h"

#include "fsm/cold_start.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(RecoveryCyclePolicy, ConnectRetrySettingsFromTheEnvironment) {
  struct Case {
    const char* attempts;
    const char* delay;
    uint64_t want_attempts, want_delay;
  };
  for (const Case& c : {Case{nullptr, nullptr, 3, 650}, Case{"20", "9000", 8, 5000}, Case{"0", "0", 1, 0},
                        Case{"5", "x", 5, 650}}) {
    duv_test::ScopedEnv attempts("DUVURAV_WIP016H3_COLD_START_CONNECT_ATTEMPTS", c.attempts);
    duv_test::ScopedEnv delay("DUVURAV_WIP016H3_COLD_START_RETRY_DELAY_MS", c.delay);
    const ColdStartSettings settings = read_cold_start_settings();
    EXPECT_EQ(settings.connect_attempts, c.want_attempts);
    EXPECT_EQ(settings.retry_delay_ms, c.want_delay);
  }
}

TEST(RecoveryCyclePolicy, RetransmitCacheByProfile) {
  EXPECT_EQ(rtx_cache_packets_for_profile(0), 65536u);
  EXPECT_EQ(rtx_cache_packets_for_profile(1), 65536u);
  EXPECT_EQ(rtx_cache_packets_for_profile(2), 131072u);
  EXPECT_EQ(rtx_cache_packets_for_profile(3), 131072u);
}

TEST(RecoveryCyclePolicy, FindsTheSessionReceiverAgainByIdentity) {
  ReceiverRecord other;
  other.name = "Other";
  other.device_id = "11:11:11:11:11:11";
  ReceiverRecord moved;
  moved.name = "Kitchen (new address)";
  moved.raop_device_id = "AA:BB:CC:DD:EE:FF";
  moved.addrs = {"192.0.2.99"};
  const std::vector<ReceiverRecord> fresh = {other, moved};

  ReceiverRecord session;
  session.raop_device_id = "AA:BB:CC:DD:EE:FF";
  ASSERT_TRUE(find_receiver_again(fresh, session).has_value());
  EXPECT_EQ(find_receiver_again(fresh, session)->name, "Kitchen (new address)");

  // Empty identities never match each other; a receiver gone from the look-up is not found.
  EXPECT_FALSE(find_receiver_again(fresh, ReceiverRecord{}).has_value());
  session.raop_device_id = "22:22:22:22:22:22";
  EXPECT_FALSE(find_receiver_again(fresh, session).has_value());
}

TEST(RecoveryCyclePolicy, StrictAlacPathGuard) {
  const AlacLaneProbeView native{true, 352, 352, 352, true, "native Apple open-source ALAC encoder", false};
  struct Case {
    const char* name;
    AlacLaneProbeView probe;
    bool pass, escape;
  };
  auto with = [&](auto change) {
    AlacLaneProbeView p = native;
    change(p);
    return p;
  };
  const Case cases[] = {
      {"native 352 with cookie", native, true, false},
      {"no cookie", with([](AlacLaneProbeView& p) { p.cookie_present = false; }), false, false},
      {"probe failed", with([](AlacLaneProbeView& p) { p.ok = false; }), false, false},
      {"4096 frames", with([](AlacLaneProbeView& p) { p.probed_frames = p.contract_frames = 4096; }), false, true},
      {"ffmpeg back-end",
       with([](AlacLaneProbeView& p) { p.backend_text = "ffmpeg libavcodec alac"; }), false, true},
      {"own encoder not forced",
       with([](AlacLaneProbeView& p) { p.backend_text = "qoOWN_ALAC352_ENCODER"; }), false, false},
      {"own encoder forced", with([](AlacLaneProbeView& p) {
         p.backend_text = "qoOWN_ALAC352_ENCODER";
         p.force_own_encoder = true;
       }),
       true, false},
      {"requested 0 reads as 352", with([](AlacLaneProbeView& p) { p.requested_frames = 0; }), true, false},
  };
  for (const Case& c : cases) {
    const StrictPathVerdict verdict = judge_strict_alac_path(c.probe);
    EXPECT_EQ(verdict.pass, c.pass) << c.name;
    EXPECT_EQ(verdict.ffmpeg_4096_escape, c.escape) << c.name;
  }
}

}  // namespace
