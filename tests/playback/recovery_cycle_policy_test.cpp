/*
 * Checks four decisions as plain input-to-result calls: cold-start retry settings, retransmit
 * cache size, which receivers to try again, and whether an ALAC encoding path passes the strict
 * check. Most inputs are small records built in place, so no network or encoder is involved; the
 * settings test goes through environment variables instead. The receiver look-up is a
 * parameterised suite, where each case gives fresh records, the session's record and a required
 * identity, and the result is compared as an ordered list of names. The other tests run through
 * short tables or direct expectations.
 */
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
  // The rows cover defaults, upper limits, lower limits and bad text. With "20" and "9000" the
  // results are held to 8 and 5000. "0" attempts is raised to 1, yet a delay of "0" is accepted as
  // it is. An unreadable "x" falls back to 650 without disturbing the valid 5 beside it.
  for (const Case& c : {Case{nullptr, nullptr, 3, 650}, Case{"20", "9000", 8, 5000}, Case{"0", "0", 1, 0},
                        Case{"5", "x", 5, 650}}) {
    // Both overrides must exist before the settings are read, and they last until the end of this
    // iteration.
    duv_test::ScopedEnv attempts("DUVURAV_WIP016H3_COLD_START_CONNECT_ATTEMPTS", c.attempts);
    duv_test::ScopedEnv delay("DUVURAV_WIP016H3_COLD_START_RETRY_DELAY_MS", c.delay);
    const ColdStartSettings settings = read_cold_start_settings();
    EXPECT_EQ(settings.connect_attempts, c.want_attempts);
    EXPECT_EQ(settings.retry_delay_ms, c.want_delay);
  }
}

// Profiles 0 and 1 share one size, and 2 and 3 get exactly double, so the step lies between 1 and
// 2.
TEST(RecoveryCyclePolicy, RetransmitCacheByProfile) {
  EXPECT_EQ(rtx_cache_packets_for_profile(0), 65536u);
  EXPECT_EQ(rtx_cache_packets_for_profile(1), 65536u);
  EXPECT_EQ(rtx_cache_packets_for_profile(2), 131072u);
  EXPECT_EQ(rtx_cache_packets_for_profile(3), 131072u);
}

// Builds either kind of record. With a device id it resembles a multicast DNS answer; without one
// it becomes a scan hit. The id may be empty but not null, since its first character is read.
ReceiverRecord record_at(const char* name, const char* address, const char* device_id = "") {
  ReceiverRecord r;
  r.name = name;
  r.addrs = {address};
  r.device_id = device_id;
  if (*device_id == '\0') {
    r.raop_id = "QOSCAN";
    r.raop_instance = std::string("QOSCAN@") + address + "._raop._tcp.local.";
  }
  return r;
}

struct FindAgainCase {
  const char* name;
  std::vector<ReceiverRecord> fresh;
  ReceiverRecord session;
  // Empty means that no identity is required.
  const char* identity;  // what the session requires
  std::vector<std::string> found;  // the names of the records to try, in order
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FindAgainCase. Failures then show the case name.
void PrintTo(const FindAgainCase& c, std::ostream* out) { *out << c.name; }

class FindReceiverAgain : public testing::TestWithParam<FindAgainCase> {};

TEST_P(FindReceiverAgain, ByIdentityAndNeverByAPlaceholder) {
  const FindAgainCase& c = GetParam();
  std::vector<std::string> names;
  // Names are enough to tell the results apart because no case repeats a name within its fresh
  // records.
  for (const ReceiverRecord& record : find_receiver_again(c.fresh, c.session, c.identity)) names.push_back(record.name);
  EXPECT_EQ(names, c.found);
}

constexpr const char* kKitchenId = "AA:BB:CC:00:00:01";
constexpr const char* kAtticId = "AA:BB:CC:00:00:02";

INSTANTIATE_TEST_SUITE_P(
    LookUps, FindReceiverAgain,
    testing::Values(
        // Multicast DNS records name their device: the lost one at a new address.
        FindAgainCase{"SameDeviceAtANewAddress",
                      {record_at("Kitchen", "10.77.0.2", kKitchenId), record_at("Attic moved", "10.77.0.4", kAtticId)},
                      record_at("Attic", "10.77.0.3", kAtticId), "", {"Attic moved"}},
        FindAgainCase{"AnotherNamedDeviceIsNeverTaken",
                      {record_at("Kitchen", "10.77.0.3", kKitchenId)},
                      record_at("Attic", "10.77.0.3", kAtticId), kAtticId, {}},
        // A scanned receiver whose GET /info gave its id, seen again by multicast DNS.
        FindAgainCase{"ByTheIdItsInfoGave",
                      {record_at("Kitchen", "10.77.0.2", kKitchenId), record_at("Attic", "10.77.0.4", kAtticId)},
                      record_at("10.77.0.3", "10.77.0.3"), kAtticId, {"Attic"}},
        // Every scan hit carries the placeholder "QOSCAN": it is no identity.
        FindAgainCase{"NoIdAndTheScanSeesOnlyAnotherAddress",
                      {record_at("10.77.0.2", "10.77.0.2")},
                      record_at("10.77.0.3", "10.77.0.3"), "", {}},
        FindAgainCase{"NoIdAndTheScanSeesItsAddress",
                      {record_at("10.77.0.2", "10.77.0.2"), record_at("10.77.0.3", "10.77.0.3")},
                      record_at("10.77.0.3", "10.77.0.3"), "", {"10.77.0.3"}},
        // With an identity, GET /info tells: every look-up tries the hits,
        // the last address first, then the others in the look-up's order.
        FindAgainCase{"WithAnIdItsAddressIsTriedFirstThenTheOthers",
                      {record_at("10.77.0.2", "10.77.0.2"), record_at("10.77.0.3", "10.77.0.3"),
                       record_at("10.77.0.4", "10.77.0.4")},
                      record_at("10.77.0.3", "10.77.0.3"), kAtticId, {"10.77.0.3", "10.77.0.2", "10.77.0.4"}},
        FindAgainCase{"WithAnIdAndItsAddressGoneTheOthersInOrder",
                      {record_at("10.77.0.2", "10.77.0.2"), record_at("10.77.0.4", "10.77.0.4")},
                      record_at("10.77.0.3", "10.77.0.3"), kAtticId, {"10.77.0.2", "10.77.0.4"}},
        // A multicast DNS id the chosen record gave is an identity like GET /info's.
        FindAgainCase{"AChosenRecordsIdTriesHitsWhenItsRecordsAreGone",
                      {record_at("10.77.0.3", "10.77.0.3"), record_at("Kitchen", "10.77.0.2", kKitchenId)},
                      record_at("Attic", "10.77.0.3", kAtticId), kAtticId, {"10.77.0.3"}},
        FindAgainCase{"NothingFound", {}, record_at("10.77.0.3", "10.77.0.3"), kAtticId, {}},
        FindAgainCase{"AnEmptyRecordMatchesNothing",
                      {record_at("Kitchen", "10.77.0.2", kKitchenId)}, ReceiverRecord{}, "", {}}),
    [](const testing::TestParamInfo<FindAgainCase>& info) { return std::string(info.param.name); });

TEST(RecoveryCyclePolicy, StrictAlacPathGuard) {
  // The passing baseline: all three frame counts are 352.
  const AlacLaneProbeView native{true, 352, 352, 352, true, "native Apple open-source ALAC encoder", false};
  struct Case {
    const char* name;
    AlacLaneProbeView probe;
    // These are separate results: a missing cookie fails without being an escape, so both are
    // false.
    bool pass, escape;
  };
  // Changes a copy, so every row differs from the baseline only in what its lambda sets.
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
         // The same back-end text fails without this flag and passes with it.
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
