#include "net/typed_receiver_address.h"

#include <gtest/gtest.h>

#include "net/receiver_choice.h"

namespace {

TEST(TypedReceiverAddress, FormsWithAndWithoutPort) {
  struct Case {
    const char* text;
    bool valid;
    const char* address;
    uint16_t port;
    bool host_name;
  };
  const Case cases[] = {
      {"192.0.2.7", true, "192.0.2.7", 0, false},
      {" 192.0.2.7:7000 ", true, "192.0.2.7", 7000, false},
      {"192.0.2.7:49152", true, "192.0.2.7", 49152, false},
      {"fe80::1", true, "fe80::1", 0, false},
      {"[fe80::1%eth0]:7000", true, "fe80::1%eth0", 7000, false},
      {"[2001:db8::5]", true, "2001:db8::5", 0, false},
      {"kitchen.local", true, "kitchen.local", 0, true},
      {"Living-Room.local.:7001", true, "Living-Room.local.", 7001, true},
      {"localhost", true, "localhost", 0, true},
      // Text that names no receiver: never an address, never a name to look up.
      {"", false, "", 0, false},
      {"   ", false, "", 0, false},
      {"192.0.2.7:0", false, "", 0, false},
      {"192.0.2.7:65536", false, "", 0, false},
      {"10.9.0.2:70000", false, "", 0, false},
      {"192.0.2.7:70a0", false, "", 0, false},
      {"192.0.2.300", false, "", 0, false},
      {"192.0.2", false, "", 0, false},
      {":7000", false, "", 0, false},
      {"[fe80::1", false, "", 0, false},
      {"[fe80::1]7000", false, "", 0, false},
      {"[]:7000", false, "", 0, false},
      {"[kitchen.local]:7000", false, "", 0, false},
      {"fe80::1::2", false, "", 0, false},
      {"kitchen local", false, "", 0, false},
      {"-kitchen.local", false, "", 0, false},
      {"kitchen..local", false, "", 0, false},
      {"http://192.0.2.7/", false, "", 0, false},
  };
  for (const Case& c : cases) {
    const auto typed = parse_typed_receiver_address(c.text);
    ASSERT_EQ(typed.has_value(), c.valid) << c.text;
    if (!typed) continue;
    EXPECT_EQ(typed->address, c.address) << c.text;
    EXPECT_EQ(typed->port, c.port) << c.text;
    EXPECT_EQ(typed->host_name, c.host_name) << c.text;
  }
}

// A typed address names the receiver whatever the list holds: the list only
// lends the record of that very address and port, and never another receiver.
TEST(TypedReceiverAddress, TypedAddressWinsOverEveryListedReceiver) {
  ReceiverRecord scanned;
  scanned.name = "Kitchen";
  scanned.device_id = "AA:BB:CC:DD:EE:FF";
  scanned.raop_instance = "AABBCCDDEEFF@Kitchen._raop._tcp.local.";
  scanned.addrs = {"10.9.0.20", "fd00::20"};
  scanned.raop_port = 7000;
  const ReceiverRecord earlier_manual = make_manual_receiver_record(*parse_typed_receiver_address("127.0.0.1:1"));
  const std::vector<ReceiverRecord> list = {earlier_manual, scanned};
  struct Case {
    const char* typed;
    const char* name;
    const char* endpoint;
  };
  const Case cases[] = {
      {"10.9.0.20", "Kitchen", "10.9.0.20:7000"},
      {"10.9.0.20:7000", "Kitchen", "10.9.0.20:7000"},
      {"10.9.0.20:7001", "Manual IP Sonto/HomePod", "10.9.0.20:7001"},
      {"10.9.0.30", "Manual IP Sonto/HomePod", "10.9.0.30:7000"},
      {"10.9.0.30:7000", "Manual IP Sonto/HomePod", "10.9.0.30:7000"},
      {"127.0.0.1:42817", "Manual IP Sonto/HomePod", "127.0.0.1:42817"},
  };
  for (const Case& c : cases) {
    const ReceiverRecord chosen = receiver_for_typed_address(list, *parse_typed_receiver_address(c.typed), true);
    EXPECT_EQ(chosen.name, c.name) << c.typed;
    // Even with IPv6 preferred, the typed IPv4 address is the one used.
    const auto endpoint = resolve_raop_endpoint(chosen, true);
    ASSERT_TRUE(endpoint.has_value()) << c.typed;
    EXPECT_EQ(format_endpoint(*endpoint), c.endpoint) << c.typed;
  }
  EXPECT_EQ(receiver_for_typed_address(list, *parse_typed_receiver_address("10.9.0.20"), true).device_id,
            "AA:BB:CC:DD:EE:FF");
}

// A listed record typed by its IPv6 address with IPv6 preferred keeps its IPv4
// address, the one the connect falls back to; never another IPv6 address, and
// nothing that could come before the typed address.
TEST(TypedReceiverAddress, ListedRecordKeepsItsIpv4FallbackBehindAPreferredIpv6Address) {
  ReceiverRecord scanned;
  scanned.name = "Kitchen";
  scanned.addrs = {"fd00::20", "fe80::20%3", "169.254.0.20", "10.9.0.20", "fd00::21"};
  scanned.raop_port = 7000;
  const std::vector<ReceiverRecord> list = {scanned};
  struct Case {
    const char* typed;
    bool prefer_ipv6;
    std::vector<std::string> addrs;
  };
  const Case cases[] = {
      {"[fd00::21]:7000", true, {"fd00::21", "10.9.0.20"}},
      {"[fe80::20%3]:7000", true, {"fe80::20%3", "10.9.0.20"}},
      {"[fd00::21]:7000", false, {"fd00::21"}},
      {"10.9.0.20:7000", true, {"10.9.0.20"}},
      {"169.254.0.20:7000", true, {"169.254.0.20"}},
  };
  for (const Case& c : cases) {
    const ReceiverRecord chosen =
        receiver_for_typed_address(list, *parse_typed_receiver_address(c.typed), c.prefer_ipv6);
    EXPECT_EQ(chosen.addrs, c.addrs) << c.typed;
    // The typed address is the endpoint the connect tries first.
    const auto first = resolve_raop_endpoint(chosen, c.prefer_ipv6);
    ASSERT_TRUE(first.has_value()) << c.typed;
    EXPECT_EQ(first->address, strip_ipv6_scope(c.addrs.front())) << c.typed;
  }
}

// A receiver picked from the list fills "address:port" into the field: the
// split text still finds that receiver, and the manual record reaches it.
TEST(TypedReceiverAddress, PortFormFindsTheListedReceiverAndGivesAUsableManualEndpoint) {
  ReceiverRecord listed;
  listed.name = "Kitchen";
  listed.device_id = "AA:BB:CC:DD:EE:FF";
  listed.addrs = {"192.0.2.7"};
  listed.raop_port = 7000;
  const std::vector<ReceiverRecord> list = {listed};

  const auto typed = parse_typed_receiver_address("192.0.2.7:7000");
  ASSERT_TRUE(typed.has_value());
  const auto chosen = select_receiver(list, "", typed->address, false);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->name, "Kitchen");

  const ReceiverRecord manual = make_manual_receiver_record(*parse_typed_receiver_address("192.0.2.9:5000"));
  const auto endpoint = resolve_raop_endpoint(manual, false);
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->address, "192.0.2.9");
  EXPECT_EQ(endpoint->port, 5000);
  EXPECT_EQ(manual.raop_instance, "MANUAL@192.0.2.9._raop._tcp.local.");
  EXPECT_EQ(manual.txt.at("tp"), "UDP");
  EXPECT_TRUE(is_pseudo_receiver(manual));

  const auto ipv6 = resolve_raop_endpoint(make_manual_receiver_record(*parse_typed_receiver_address("[2001:db8::5]")), true);
  ASSERT_TRUE(ipv6.has_value());
  EXPECT_EQ(ipv6->port, 7000);
}

}  // namespace
