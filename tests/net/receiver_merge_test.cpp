/*
 * Feeds hand-made service lists to the merge and checks which services become one receiver, in
 * what order receivers come out, and which service supplies each field. The input order matters,
 * since for several fields a later service replaces what an earlier one set. The remaining tests
 * call the helpers for device ids, RAOP instance names and address preference directly, as the
 * merged results depend on the same kinds of text.
 */
#include <gtest/gtest.h>

#include "net/receiver_merge.h"

namespace {

DiscoveredService service(const std::string& type, const std::string& instance, const std::string& host, uint16_t port,
                          std::vector<std::string> addrs = {}, std::map<std::string, std::string> txt = {}) {
  DiscoveredService s;
  s.service_type = type;
  s.instance = instance;
  s.host = host;
  s.port = port;
  s.addrs = std::move(addrs);
  s.txt = std::move(txt);
  return s;
}

// The types end in a dot, and that dot survives into raw_services, as in "_raop._tcp.local.:7000".
const char* kAirplay = "_airplay._tcp.local.";
const char* kRaop = "_raop._tcp.local.";
const char* kCompanion = "_companion-link._tcp.local.";

// The host is the address itself, and the TXT values are generic ones that differ from a real
// device's, so the join test can see which fields a scan hit replaces.
DiscoveredService scanned_service(const std::string& address) {
  return service(kRaop, "QOSCAN@" + address + "._raop._tcp.local.", address, 7000, {address},
                 {{"am", "AirPlay/RAOP candidate"}, {"tp", "TCP,UDP"}, {"vs", "unknown"}});
}

// The three hosts differ in letter case and one has a trailing dot, yet they must count as one
// host. The printer's service type is not a receiver kind, so it adds neither a receiver nor a
// raw_services entry.
TEST(MergeReceiverRecords, ThreeServicesOfOneDeviceBecomeOneReceiver) {
  const auto merged = merge_receiver_records({
      service(kAirplay, "Kitchen._airplay._tcp.local", "Kitchen.local.", 7000, {"10.0.0.7"},
              {{"deviceid", "aa:bb:cc:dd:ee:ff"}, {"model", "AudioAccessory5,1"}, {"features", "0x4A7FDFD5"},
               {"srcvers", "770.8.1"}}),
      service(kRaop, "AABBCCDDEEFF@Kitchen._raop._tcp.local", "kitchen.local", 7000, {"fe80::5%3", "10.0.0.7"},
              {{"am", "AudioAccessory5,1"}, {"ft", "0x4A7FDFD5"}, {"vs", "770.8.1"}, {"tp", "UDP"}}),
      service(kCompanion, "Kitchen._companion-link._tcp.local", "KITCHEN.local", 49153, {"10.0.0.7"},
              {{"rpMd", "AudioAccessory5,1"}}),
      service("_ipp._tcp.local.", "Printer._ipp._tcp.local", "printer.local", 631),
  });
  ASSERT_EQ(merged.size(), 1u);
  const ReceiverRecord& r = merged[0];
  EXPECT_EQ(r.name, "Kitchen");
  // The lower-case "deviceid" TXT value comes out in upper case. The RAOP id is the text before
  // "@" in the instance name, and the RAOP device id is that text with colons added.
  EXPECT_EQ(r.device_id, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(r.raop_device_id, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(r.raop_id, "AABBCCDDEEFF");
  EXPECT_EQ(r.host, "kitchen.local");  // the last AirPlay or RAOP host, as received
  EXPECT_EQ(r.model, "AudioAccessory5,1");
  EXPECT_EQ(r.raop_transport, "UDP");
  EXPECT_EQ(r.companion_port, 49153);
  EXPECT_EQ(r.addrs, (std::vector<std::string>{"10.0.0.7", "fe80::5%3"}));
  EXPECT_EQ(r.raw_services, (std::vector<std::string>{"_airplay._tcp.local.:7000", "_raop._tcp.local.:7000",
                                                      "_companion-link._tcp.local.:49153"}));
}

struct KeyCase {
  const char* name;
  std::vector<DiscoveredService> services;
  std::vector<std::string> names;  // receiver names in result order
};

class MergeOrderTest : public testing::TestWithParam<KeyCase> {};

// Comparing the whole name list checks the number of receivers and their order together.
TEST_P(MergeOrderTest, KeysOrderTheResult) {
  std::vector<std::string> names;
  for (const auto& r : merge_receiver_records(GetParam().services)) names.push_back(r.name);
  EXPECT_EQ(names, GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, MergeOrderTest,
    testing::Values(
        KeyCase{"Empty", {}, {}},
        KeyCase{"OnlyOtherKinds", {service("_ipp._tcp.local.", "P._ipp._tcp.local", "p.local", 631)}, {}},
        KeyCase{"HostThenIdThenIpThenName",
                {service(kAirplay, "Zed._airplay._tcp.local", "", 7000),
                 service(kAirplay, "Ip._airplay._tcp.local", "10.0.0.9", 7000),
                 service(kAirplay, "Id._airplay._tcp.local", "", 7000, {}, {{"deviceid", "00-11-22-33-44-55"}}),
                 service(kAirplay, "Host._airplay._tcp.local", "b.local", 7000),
                 service(kAirplay, "V6Host._airplay._tcp.local", "fe80::1", 7000)},
                {"Host", "V6Host", "Id", "Ip", "Zed"}},
        KeyCase{"SameInstanceOtherHostsStayApart",
                {service(kRaop, "A@X._raop._tcp.local", "one.local", 7000),
                 service(kRaop, "A@X._raop._tcp.local", "two.local", 7000)},
                {"X", "X"}},
        KeyCase{"NoHostKeyedByPreferredAddress",
                {service(kAirplay, "A._airplay._tcp.local", "", 7000, {"fe80::1%4", "10.0.0.7"}),
                 service(kAirplay, "B._airplay._tcp.local", "", 7000, {"10.0.0.7"})},
                {"A"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The port defaults are not symmetric. A lone RAOP service on 7001 leaves the AirPlay port at
// 7000, but a lone AirPlay service on 7002 sets both ports. The transport is UDP unless a "tp" TXT
// value says otherwise, and an AirPlay service may supply it. An id such as "x" is kept as raop_id
// but gives no device id.
TEST(MergeReceiverRecords, PortsAndTransportDefaults) {
  const auto raop_only = merge_receiver_records({service(kRaop, "x@Den._raop._tcp.local", "den.local", 7001)});
  ASSERT_EQ(raop_only.size(), 1u);
  EXPECT_EQ(raop_only[0].raop_port, 7001);
  EXPECT_EQ(raop_only[0].airplay_port, 7000);
  EXPECT_EQ(raop_only[0].raop_transport, "UDP");
  EXPECT_EQ(raop_only[0].raop_id, "x");
  EXPECT_EQ(raop_only[0].raop_device_id, "");

  const auto airplay_only =
      merge_receiver_records({service(kAirplay, "Den._airplay._tcp.local", "den.local", 7002, {}, {{"tp", "TCP"}})});
  EXPECT_EQ(airplay_only[0].airplay_port, 7002);
  EXPECT_EQ(airplay_only[0].raop_port, 7002);
  EXPECT_EQ(airplay_only[0].raop_transport, "TCP");
}

TEST(MergeReceiverRecords, ScanHitJoinsTheDeviceHoldingItsAddress) {
  const auto merged = merge_receiver_records({
      service(kRaop, "AABBCCDDEEFF@Den._raop._tcp.local", "den.local", 7000, {"10.0.0.8"},
              {{"am", "Speaker1,1"}, {"tp", "UDP"}, {"vs", "366.0"}, {"ft", "0x1"}}),
      scanned_service("10.0.0.8"),
      scanned_service("10.0.0.99"),
  });
  ASSERT_EQ(merged.size(), 2u);
  const ReceiverRecord& den = merged[0];
  EXPECT_EQ(den.host, "den.local");
  EXPECT_EQ(den.raop_instance, "AABBCCDDEEFF@Den._raop._tcp.local");
  EXPECT_EQ(den.txt.at("am"), "Speaker1,1");
  EXPECT_EQ(den.raop_am, "AirPlay/RAOP candidate");
  EXPECT_EQ(den.raop_vs, "unknown");
  EXPECT_EQ(den.raop_transport, "TCP,UDP");
  EXPECT_EQ(den.raop_ft, "0x1");
  const ReceiverRecord& hit = merged[1];
  EXPECT_EQ(hit.name, "10.0.0.99");
  EXPECT_EQ(hit.raop_id, "QOSCAN");
  EXPECT_EQ(hit.device_id, "");
  EXPECT_TRUE(is_pseudo_receiver(hit));
}

struct DeviceIdCase {
  const char* text;
  const char* normal;
};

class NormalizeDeviceIdTest : public testing::TestWithParam<DeviceIdCase> {};

// Both functions must agree on these texts. Separators are dropped and the digits regrouped in
// upper case; 11 or 13 digits give an empty result instead of being padded or cut.
TEST_P(NormalizeDeviceIdTest, TwelveHexDigitsOnly) {
  EXPECT_EQ(normalize_device_id(GetParam().text), GetParam().normal);
  EXPECT_EQ(normalize_info_device_id(GetParam().text), GetParam().normal);
}

INSTANTIATE_TEST_SUITE_P(Texts, NormalizeDeviceIdTest,
                         testing::Values(DeviceIdCase{"aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF"},
                                         DeviceIdCase{"AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF"},
                                         DeviceIdCase{"0123456789a", ""}, DeviceIdCase{"0123456789abc", ""},
                                         DeviceIdCase{"", ""}));

// The raw id keeps its letter case, while the device id is normalised and needs twelve hex digits,
// so a final "g" or a QOSCAN or MANUAL prefix gives "". Without "@" there is no id at all.
TEST(RaopIds, FromInstanceNames) {
  EXPECT_EQ(raop_id_from_instance("a1b2c3d4e5f6@Den._raop._tcp.local"), "a1b2c3d4e5f6");
  EXPECT_EQ(raop_device_id_from_instance("a1b2c3d4e5f6@Den._raop._tcp.local"), "A1:B2:C3:D4:E5:F6");
  EXPECT_EQ(raop_device_id_from_instance("a1b2c3d4e5fg@Den._raop._tcp.local"), "");
  EXPECT_EQ(raop_device_id_from_instance("QOSCAN@10.0.0.1._raop._tcp.local."), "");
  EXPECT_EQ(raop_device_id_from_instance("MANUAL@10.0.0.1._raop._tcp.local."), "");
  EXPECT_EQ(raop_id_from_instance("Den._raop._tcp.local"), "");
}

TEST(AddressPreference, FirstIpv4FirstIpv6Preferred) {
  ReceiverRecord r;
  r.addrs = {"fe80::1", "169.254.2.2", "fe80::2%4", "10.0.0.3", "2001:db8::1"};
  EXPECT_EQ(first_ipv4_address(r), "10.0.0.3");
  EXPECT_EQ(first_ipv6_address(r), "2001:db8::1");
  r.addrs = {"fe80::1", "169.254.2.2", "fe80::2%4"};
  EXPECT_EQ(first_ipv4_address(r), "169.254.2.2");
  EXPECT_EQ(first_ipv6_address(r), "fe80::2%4");
  r.addrs = {"fe80::1", "name.local"};
  // An unscoped link-local address is still returned when the only other entry is a host name.
  EXPECT_EQ(preferred_receiver_address(r), "fe80::1");
  // The first list is kept as it is, repeats included; an entry of the second is added only if not
  // yet present, so "b" appears once.
  EXPECT_EQ(merge_address_lists({"a", "a"}, {"b", "a", "b"}), (std::vector<std::string>{"a", "a", "b"}));
}

}  // namespace
