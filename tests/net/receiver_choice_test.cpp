/*
 * Checks how one receiver is picked from a list, how an address and port are derived from its
 * record, and how both are reported as flags and text. Two builders feed the tests: one makes a
 * device found by its services, the other a placeholder known only by address. The endpoint cases
 * are table-driven, while the picking tests pass short lists whose order matters, because an
 * earlier entry wins among equals. The report tests compare exact strings, so a change in key
 * order or spacing breaks them.
 */
#include <gtest/gtest.h>

#include "net/receiver_choice.h"

namespace {

// With `complete` false the AirPlay and companion instances and both device ids stay empty, but
// the RAOP instance remains, so the record still passes as a real RAOP receiver. Complete records
// all share one device id, so the tests tell them apart by name.
ReceiverRecord receiver(const std::string& name, std::vector<std::string> addrs, bool complete = true,
                        uint16_t raop_port = 7000) {
  ReceiverRecord r;
  r.name = name;
  r.addrs = std::move(addrs);
  r.host = name + ".local";
  r.raop_port = raop_port;
  r.raop_instance = "AABBCCDDEEFF@" + name + "._raop._tcp.local";
  if (complete) {
    r.airplay_instance = name + "._airplay._tcp.local";
    r.companion_instance = name + "._companion-link._tcp.local";
    r.device_id = r.raop_device_id = "AA:BB:CC:DD:EE:FF";
  }
  return r;
}

// Leaves host, device ids and ports at their defaults, so the raop_id and the "QOSCAN@" prefix are
// what mark the record as a placeholder.
ReceiverRecord scan_hit(const std::string& address) {
  ReceiverRecord r;
  r.name = address;
  r.raop_id = "QOSCAN";
  r.raop_instance = "QOSCAN@" + address + "._raop._tcp.local.";
  r.addrs = {address};
  return r;
}

struct ChoiceEndpointCase {
  const char* name;
  std::vector<std::string> addrs;
  uint16_t raop_port;
  bool prefer_ipv6;
  const char* endpoint;  // "" when none
};

class ResolveRaopEndpointTest : public testing::TestWithParam<ChoiceEndpointCase> {};

TEST_P(ResolveRaopEndpointTest, FamilyOrderAndFallbacks) {
  const ChoiceEndpointCase& c = GetParam();
  const auto endpoint = resolve_raop_endpoint(receiver("R", c.addrs, true, c.raop_port), c.prefer_ipv6);
  // A missing endpoint is mapped to "", so one comparison covers both outcomes.
  EXPECT_EQ(endpoint ? format_endpoint(*endpoint) : "", c.endpoint);
  if (endpoint) {
    EXPECT_EQ(endpoint->host, "R.local");
  }
}

// The flag only changes which family is tried first. With IPv6 preferred, "fe80::1%7" wins, but
// "fe80::1" has no scope and the choice falls back to 192.168.1.20. A 169.254 address is accepted
// when nothing better exists, a host name in the address list yields no endpoint, and port 0
// becomes 7000.
INSTANTIATE_TEST_SUITE_P(
    Receivers, ResolveRaopEndpointTest,
    testing::Values(ChoiceEndpointCase{"Ipv4First", {"fe80::1%7", "192.168.1.20"}, 7000, false, "192.168.1.20:7000"},
                    ChoiceEndpointCase{"Ipv6Preferred", {"fe80::1%7", "192.168.1.20"}, 7000, true, "[fe80::1%7]:7000"},
                    ChoiceEndpointCase{"UnscopedLinkLocalUnused", {"fe80::1", "192.168.1.20"}, 7000, true,
                                 "192.168.1.20:7000"},
                    ChoiceEndpointCase{"LinkLocalIpv4Fallback", {"169.254.3.4"}, 7000, false, "169.254.3.4:7000"},
                    ChoiceEndpointCase{"HostNameOnly", {"den.local"}, 7000, false, ""},
                    ChoiceEndpointCase{"PortZeroIs7000", {"10.0.0.1"}, 0, false, "10.0.0.1:7000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PickDefaultReceiver, LevelsInListOrder) {
  EXPECT_FALSE(pick_default_receiver({}, false).has_value());
  EXPECT_EQ(pick_default_receiver({receiver("A", {"10.0.0.1"}), receiver("B", {"10.0.0.2"})}, false)->name, "A");
  // A complete receiver on 7100 loses level 1 to a later one on 7000.
  EXPECT_EQ(pick_default_receiver({receiver("A", {"10.0.0.1"}, true, 7100), receiver("B", {"10.0.0.2"})}, false)->name,
            "B");
  // Level 2: a real RAOP receiver before an incomplete, unreachable list.
  EXPECT_EQ(pick_default_receiver({receiver("A", {"x.local"}), receiver("B", {"10.0.0.2"}, false, 7100)}, false)->name,
            "B");
  // A placeholder is still chosen when the list holds nothing else.
  EXPECT_EQ(pick_default_receiver({scan_hit("10.0.0.9")}, false)->name, "10.0.0.9");
  // With no usable address anywhere the first entry is returned, so only an empty list gives no
  // receiver.
  EXPECT_EQ(pick_default_receiver({receiver("A", {"x.local"}), receiver("B", {"y.local"})}, true)->name, "A");
  // Even an incomplete real receiver beats a placeholder, although IPv6 is preferred here and only
  // the placeholder has an IPv6 address.
  EXPECT_EQ(pick_default_receiver({receiver("A", {"10.0.0.1"}, false), scan_hit("fe80::9%2")}, true)->name, "A");
}

TEST(SelectReceiver, TypedAddressThenKeywordThenDefault) {
  const std::vector<ReceiverRecord> list{receiver("Kitchen", {"10.0.0.1"}), receiver("Living Room", {"10.0.0.2"})};
  EXPECT_EQ(select_receiver(list, "kitchen", "10.0.0.2", false)->name, "Living Room");
  EXPECT_EQ(select_receiver(list, "ROOM", "10.0.0.9", false)->name, "Living Room");
  // The typed text must be a bare address. With ":7000" appended it matches no entry, and the
  // default pick returns the first.
  EXPECT_EQ(select_receiver(list, "", "10.0.0.2:7000", false)->name, "Kitchen");
  EXPECT_EQ(select_receiver(list, "garage", "", false)->name, "Kitchen");
  EXPECT_FALSE(select_receiver({}, "kitchen", "10.0.0.1", false).has_value());
}

TEST(FillBonjourEndpointProofs, CompleteReceiverPassesBoth) {
  const ReceiverRecord r = receiver("Kitchen", {"10.0.0.7"});
  const TransportChainProof proof = fill_bonjour_endpoint_proofs({r}, r, false);
  EXPECT_TRUE(proof.m7);
  EXPECT_TRUE(proof.m8);
  EXPECT_EQ(proof.m7_text,
            "same_physical=true airplay=true raop=true companion=true device_id=AA:BB:CC:DD:EE:FF "
            "raop_device_id=AA:BB:CC:DD:EE:FF host=Kitchen.local devices=1 raw_airplay=Kitchen._airplay._tcp.local "
            "raw_raop=AABBCCDDEEFF@Kitchen._raop._tcp.local raw_companion=Kitchen._companion-link._tcp.local");
  EXPECT_EQ(proof.m8_text,
            "selected_endpoint=10.0.0.7:7000 selected_family=ipv4 selected_port=7000 raop_port=7000 transport=UDP "
            "endpoint_is_playback_raop=true");
  EXPECT_FALSE(proof.m1 || proof.m9 || proof.m10);
}

// Starts from a record with two different device ids and no numeric address, then adds an address
// but removes the RAOP instance. The text is filled in even when the flag is false: the port still
// reads 7000 without an endpoint, and the second text shows the resolved IPv6 endpoint.
TEST(FillBonjourEndpointProofs, MismatchedIdsAndMissingFields) {
  ReceiverRecord r = receiver("Den", {"den.local"});
  r.raop_device_id = "11:22:33:44:55:66";
  TransportChainProof proof = fill_bonjour_endpoint_proofs({r, r}, r, false);
  EXPECT_FALSE(proof.m7);
  EXPECT_FALSE(proof.m8);
  EXPECT_EQ(proof.m8_text,
            "selected_endpoint= selected_family=none selected_port=7000 raop_port=7000 transport=UDP "
            "endpoint_is_playback_raop=false");
  r.raop_instance.clear();
  r.addrs = {"fe80::1%3"};
  proof = fill_bonjour_endpoint_proofs({r}, r, true);
  EXPECT_FALSE(proof.m8);
  EXPECT_NE(proof.m8_text.find("selected_endpoint=[fe80::1%3]:7000 selected_family=ipv6"), std::string::npos);
}

}  // namespace
