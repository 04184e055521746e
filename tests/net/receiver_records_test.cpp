// The receiver and service records.
#include <gtest/gtest.h>

#include "net/receiver_records.h"

namespace {

// The two playback ports start at 7000, but the companion port and a raw service's port start at
// 0, so 0 there means none was set.
TEST(ReceiverRecord, Defaults) {
  const ReceiverRecord r;
  EXPECT_EQ(r.airplay_port, 7000);
  EXPECT_EQ(r.raop_port, 7000);
  EXPECT_EQ(r.companion_port, 0);
  EXPECT_TRUE(r.raop_transport.empty());
  EXPECT_TRUE(r.addrs.empty() && r.raw_services.empty() && r.txt.empty());
  EXPECT_EQ(DiscoveredService{}.port, 0);
}

struct FormatCase {
  const char* name;
  ReceiverRecord record;
  const char* line;
};

// The two ports differ from each other and from the 7000 default, so a swapped or ignored port
// shows in the formatted line.
ReceiverRecord full_record() {
  ReceiverRecord r;
  r.name = "Kitchen";
  r.model = "Speaker1,1";
  r.device_id = "AA:BB:CC:DD:EE:FF";
  r.raop_id = "AABBCCDDEEFF";
  r.raop_device_id = "AA:BB:CC:DD:EE:FF";
  r.host = "kitchen.local";
  r.airplay_port = 7001;
  r.raop_port = 7002;
  r.features = "0x1";
  r.srcvers = "800.1";
  r.raop_transport = "UDP";
  r.addrs = {"192.0.2.5", "fe80::5%3"};
  r.raw_services = {"_airplay._tcp.local.:7001", "_raop._tcp.local.:7002"};
  // The companion port, raop_am and txt are set although the expected line has none of them: the
  // formatter must leave them out even when filled.
  r.companion_port = 49152;
  r.raop_am = "am";
  r.txt = {{"k", "v"}};
  return r;
}

ReceiverRecord addresses_only() {
  ReceiverRecord r;
  r.addrs = {"192.0.2.5", "fe80::5%3"};
  return r;
}

class FormatReceiverTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatReceiverTest, WritesFixedKeysThenOnlyPresentOptionalOnes) {
  EXPECT_EQ(format_receiver_record(GetParam().record), GetParam().line);
}

// The name comes first without a key, so a default record's line starts with a space. The keys up
// to raop_port are written even when their values are empty; the later ones appear only when
// filled, with list entries joined by commas.
INSTANTIATE_TEST_SUITE_P(
    Records, FormatReceiverTest,
    testing::Values(
        FormatCase{"Default", ReceiverRecord{},
                   " model= device_id= raop_id= raop_device_id= host= airplay_port=7000 raop_port=7000"},
        FormatCase{"AddressesOnly", addresses_only(),
                   " model= device_id= raop_id= raop_device_id= host= airplay_port=7000 raop_port=7000 "
                   "addrs=192.0.2.5,fe80::5%3"},
        FormatCase{"Full", full_record(),
                   "Kitchen model=Speaker1,1 device_id=AA:BB:CC:DD:EE:FF raop_id=AABBCCDDEEFF "
                   "raop_device_id=AA:BB:CC:DD:EE:FF host=kitchen.local airplay_port=7001 raop_port=7002 "
                   "features=0x1 srcvers=800.1 raop_transport=UDP addrs=192.0.2.5,fe80::5%3 "
                   "raw_services=_airplay._tcp.local.:7001,_raop._tcp.local.:7002"}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// Every record gets the same name and address, so the pairs expected to differ also prove that
// neither of these makes two records the same receiver.
ReceiverRecord ids(const char* device_id, const char* raop_device_id, const char* raop_id) {
  ReceiverRecord r;
  r.device_id = device_id;
  r.raop_device_id = raop_device_id;
  r.raop_id = raop_id;
  r.name = "Same Name";
  r.addrs = {"192.0.2.1"};
  return r;
}

struct SameCase {
  const char* name;
  ReceiverRecord reference;
  ReceiverRecord candidate;
  bool same;
};

class SameReceiverTest : public testing::TestWithParam<SameCase> {};

// Each pair is checked both ways round, because the result must not depend on which record is the
// reference.
TEST_P(SameReceiverTest, MatchesOnADeviceIdentityBothHoldNeverOnAPlaceholder) {
  EXPECT_EQ(is_same_receiver(GetParam().reference, GetParam().candidate), GetParam().same);
  EXPECT_EQ(is_same_receiver(GetParam().candidate, GetParam().reference), GetParam().same);
}

constexpr const char* kA = "AA:BB:CC:00:00:01";
constexpr const char* kB = "AA:BB:CC:00:00:02";

// One shared identity is enough, even across fields: raop_id "AABBCC000001" matches a device_id of
// AA:BB:CC:00:00:01, and equal RAOP device ids match although the device ids differ. Values are
// normalised before comparing. Texts that are no identity, such as "", "QOSCAN", "Kitchen", all
// zeros or all FF, never match, not even with themselves; otherwise all scan hits would collapse
// into one receiver.
INSTANTIATE_TEST_SUITE_P(
    Pairs, SameReceiverTest,
    testing::Values(SameCase{"EqualDeviceId", ids(kA, "", ""), ids(kA, "", ""), true},
                    SameCase{"DeviceIdDiffersRaopDeviceIdEqual", ids(kA, kB, ""), ids(kB, kB, ""), true},
                    SameCase{"RaopIdIsTheDeviceIdOfAnother", ids(kA, "", ""), ids("", "", "AABBCC000001"), true},
                    SameCase{"CaseAndSeparatorsDoNotMatter", ids("aa-bb-cc-00-00-01", "", ""), ids(kA, "", ""), true},
                    SameCase{"DifferentIds", ids(kA, "", "AABBCC000001"), ids(kB, "", "AABBCC000002"), false},
                    SameCase{"RaopIdDiffers", ids("", "", "AABBCC000001"), ids("", "", "AABBCC000002"), false},
                    SameCase{"AllEmptyNeverSame", ids("", "", ""), ids("", "", ""), false},
                    SameCase{"OnlyOneSideHasDeviceId", ids(kA, "", ""), ids("", "", ""), false},
                    // Every scan hit carries "QOSCAN", every typed address "MANUAL".
                    SameCase{"TwoScanHits", ids("", "", "QOSCAN"), ids("", "", "QOSCAN"), false},
                    SameCase{"TwoTypedAddresses", ids("", "", "MANUAL"), ids("", "", "MANUAL"), false},
                    SameCase{"AScanHitAndAnIdentifiedOne", ids("", "", "QOSCAN"), ids(kA, "", ""), false},
                    SameCase{"ANameIsNoIdentity", ids("", "", "Kitchen"), ids("", "", "Kitchen"), false},
                    SameCase{"AllZerosIsNoIdentity", ids("00:00:00:00:00:00", "", ""),
                             ids("00:00:00:00:00:00", "", ""), false},
                    SameCase{"BroadcastIsNoIdentity", ids("FF:FF:FF:FF:FF:FF", "", ""),
                             ids("ff:ff:ff:ff:ff:ff", "", ""), false}),
    [](const testing::TestParamInfo<SameCase>& info) { return std::string(info.param.name); });

struct IdentityCase {
  const char* text;
  const char* identity;
};

// The whole text has to be the id. "Cafe Bed Face" has only hex letters, but eleven of them;
// fourteen or ten digits fail as well, and an instance name must be cut at "@" first. Only the
// exact broadcast value is refused, so an address ending in FE is still valid.
TEST(ReceiverRecord, AnIdentityIsTwelveHexDigitsAndNothingElse) {
  const IdentityCase cases[] = {
      {"AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF"}, {"aabbccddeeff", "AA:BB:CC:DD:EE:FF"},
      {"aa-bb-cc-dd-ee-0f", "AA:BB:CC:DD:EE:0F"}, {"", ""},
      {"QOSCAN", ""},                             {"MANUAL", ""},
      {"Cafe Bed Face", ""},                      {"AABBCCDDEEFF00", ""},
      {"AABBCCDDEE", ""},                         {"AA:BB:CC:DD:EE:FG", ""},
      {"00:00:00:00:00:00", ""},                  {"AABBCCDDEEFF@Kitchen", ""},
      // The broadcast address is no device's: a placeholder, like all zeros.
      {"FF:FF:FF:FF:FF:FF", ""},                  {"ffffffffffff", ""},
      {"FF:FF:FF:FF:FF:FE", "FF:FF:FF:FF:FF:FE"},
  };
  // Streaming the input text names the failing entry, since all cases run in one loop.
  for (const IdentityCase& c : cases) EXPECT_EQ(receiver_identity_id(c.text), c.identity) << c.text;
}

// A record is a placeholder if its raop_id says so or if its raop_instance starts with the marker,
// so either field alone is enough.
TEST(ReceiverRecord, PseudoRecordsAndDeviceId) {
  ReceiverRecord scan;
  scan.raop_id = "QOSCAN";
  EXPECT_TRUE(is_pseudo_receiver(scan));
  EXPECT_EQ(receiver_device_id(scan), "");
  ReceiverRecord manual;
  manual.raop_instance = "MANUAL@192.0.2.9._raop._tcp.local.";
  EXPECT_TRUE(is_pseudo_receiver(manual));
  ReceiverRecord lower;
  // The prefix check is case-sensitive, so "qoscan@" is treated as an ordinary instance name.
  lower.raop_instance = "qoscan@192.0.2.9._raop._tcp.local.";
  EXPECT_FALSE(is_pseudo_receiver(lower));
  ReceiverRecord short_prefix;
  // The marker in an instance name counts only with the "@" after it.
  short_prefix.raop_instance = "QOSCAN";
  EXPECT_FALSE(is_pseudo_receiver(short_prefix));
  // The device_id comes first and the RAOP one is the fallback. The stored text is returned
  // without validation, as "A" and "R" show, so a caller that needs a real identity must still
  // check it.
  EXPECT_EQ(receiver_device_id(ids("A", "R", "")), "A");
  EXPECT_EQ(receiver_device_id(ids("", "R", "")), "R");
}

}  // namespace
