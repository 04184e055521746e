/*
 * Checks host address listing in three stages. Literal entries go through the IPv4 and IPv6 list
 * builders; an IPv6 list or a hand-filled readiness record then feeds the counts and prompt texts;
 * last, the real probe runs inside a network namespace. The namespace tests set up their own veth
 * pair, so they need a host that lets them create a namespace.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>

#include "net/adapter_lists.h"
#include "net/ipv6_preflight.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// A colon in the text selects AF_INET6, and the family must be set before inet_pton, which uses it
// to parse. Pass only valid literals: the result of the parse is not looked at.
AdapterAddressEntry entry(const char* text, uint8_t prefix, uint32_t ifindex = 2, bool up = true) {
  AdapterAddressEntry e;
  e.ifindex = ifindex;
  e.up = up;
  e.prefix_length = prefix;
  e.family = std::string(text).find(':') != std::string::npos ? AF_INET6 : AF_INET;
  inet_pton(e.family, text, e.address.data());
  return e;
}

TEST(Ipv4AdapterAddresses, UsableAddressesOfUpAdaptersWithPrefixRule) {
  // Prefixes 16 and 30 are kept, while 8 and 31 both come out as 24. Loopback, 169.254.x.x, the
  // down adapter and the IPv6 entry are dropped. Input order stays, and so does the repeated
  // 10.2.0.2.
  const auto list = ipv4_adapter_addresses_from({entry("192.168.1.5", 24), entry("10.0.0.2", 8), entry("10.1.0.2", 31),
                                                 entry("10.2.0.2", 16), entry("10.3.0.2", 30), entry("127.0.0.1", 8),
                                                 entry("169.254.1.1", 16), entry("10.4.0.2", 24, 3, false),
                                                 entry("fe80::1", 64), entry("10.2.0.2", 16)});
  std::vector<std::pair<std::string, int>> got;
  for (const auto& item : list) got.emplace_back(item.address, item.prefix_length);
  const std::vector<std::pair<std::string, int>> expected{{"192.168.1.5", 24}, {"10.0.0.2", 24}, {"10.1.0.2", 24},
                                                          {"10.2.0.2", 16},    {"10.3.0.2", 30}, {"10.2.0.2", 16}};
  EXPECT_EQ(got, expected);
}

TEST(Ipv6Interfaces, SortedByIndexThenTextWithoutDuplicates) {
  // Only the same address on the same index is a duplicate: fe80::1 stays once for 3 and once for
  // 12. Indexes sort as numbers, since as text 12 would come before 3. Loopback, index 0, the down
  // adapter and IPv4 are left out.
  const auto list = ipv6_interfaces_from({entry("fe80::1", 64, 12), entry("2001:db8::5", 64, 12),
                                          entry("fe80::1", 64, 12), entry("fe80::1", 64, 3), entry("::1", 128, 1),
                                          entry("fe80::9", 64, 0), entry("fe80::8", 64, 4, false),
                                          entry("10.0.0.1", 24, 3)});
  std::vector<std::string> got;
  for (const auto& item : list) got.push_back(item.label + " " + item.address);
  const std::vector<std::string> expected{"ifindex=3 fe80::1", "ifindex=12 2001:db8::5", "ifindex=12 fe80::1"};
  EXPECT_EQ(got, expected);
}

TEST(Ipv6Preflight, CountsAndTextsOfOneInterface) {
  Ipv6Readiness r;
  count_ipv6_interfaces(r, ipv6_interfaces_from({entry("fe80::1", 64, 12), entry("2001:db8::5", 64, 12)}));
  // Both entries share index 12, yet this count is 2: it goes up per listed address, not per
  // distinct interface. The multicast count does the same.
  EXPECT_EQ(r.adapters_up, 2u);
  EXPECT_EQ(r.ipv6_unicast_addrs, 2u);
  EXPECT_EQ(r.ipv6_linklocal_addrs, 1u);
  EXPECT_EQ(r.ipv6_ula_or_global_addrs, 1u);
  EXPECT_EQ(r.ipv6_multicast_ifaces, 2u);
  EXPECT_EQ(r.first_iface, "ifindex=12");
  EXPECT_EQ(r.first_linklocal, "fe80::1%12");
  EXPECT_EQ(r.first_ula_or_global, "2001:db8::5%12");
}

TEST(Ipv6Preflight, PromptTexts) {
  Ipv6Readiness r;
  // With the preference off, this detail does not appear in the prompt; with it on, it becomes the
  // quoted reason.
  r.error_detail = "AF_INET6 TCP socket failed WSA=10047";
  EXPECT_EQ(format_host_ipv6_prompt(r, false),
            "zeVAdez HOST_IPV6_PROMPT: IPv6 preference is OFF; IPv4 remains preferred. host_ipv6_ready=false "
            "ipv6_multicast_ifaces=0 ipv6_linklocal_addrs=0");
  EXPECT_EQ(format_host_ipv6_prompt(r, true),
            "zeVAdez HOST_IPV6_PROMPT: IPv6 preference is ON but host IPv6 preflight FAIL; this playback will fall "
            "back to IPv4 before HKP/SETUP. tcp6_socket_ok=false udp6_socket_ok=false udp6_bind_any_ok=false "
            "mdns_ff02fb_join_ok=false ipv6_multicast_ifaces=0 ipv6_unicast_addrs=0 "
            "reason=\"AF_INET6 TCP socket failed WSA=10047\"");
}

// Runs the real preflight inside a namespace and returns its two lines.
std::string preflight_in_namespace(bool with_ipv6, std::string& lines) {
  const NamespaceRun run = run_in_network_namespace(
      [with_ipv6] {
        std::string failures;
        if (!with_ipv6) {
          // "all" covers the interfaces that exist and "default" those created later, so both must
          // be written before the veth pair is added.
          failures += write_sysctl("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
          failures += write_sysctl("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
        }
        failures += run_ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
        failures += run_ip({"link", "set", "v0", "up"});
        // A veth end has carrier only while its peer is up too, so v0 would not run without this.
        failures += run_ip({"link", "set", "v1", "up"});
        if (with_ipv6) {
          // nodad skips duplicate address detection, so the address is not held back as tentative.
          failures += run_ip({"addr", "add", "fd77::1/64", "dev", "v0", "nodad"});
          // The kernel marks a link running a moment after it is set up
          // (later on a busy host): only then does its address count.
          if (!duv_test::wait_until([] { return !list_ipv6_interfaces().empty(); }, 10000ms)) {
            failures += "the IPv6 interface never ran\n";
          }
        }
        const Ipv6Readiness r = probe_host_ipv6_readiness();
        return failures + format_host_ipv6_preflight(r, true) + "\n" + format_host_ipv6_prompt(r, true);
      },
      20000ms);
  lines = run.report;
  // Empty means only that the namespace was created; failed setup steps inside it show up at the
  // front of lines.
  return run.created ? "" : run.report;
}

TEST(Ipv6PreflightNamespace, HostWithoutIpv6FailsWithTheSummaryReason) {
  std::string lines;
  ASSERT_EQ(preflight_in_namespace(false, lines), "") << "a test network namespace is required";
  // Sockets and the bind still succeed with IPv6 disabled on the interfaces; the multicast join
  // and the zero counts are what make the host not ready.
  EXPECT_NE(lines.find("zeVAdez HOST_IPV6_PREFLIGHT: user_prefer_ipv6=true winsock_or_socket_api_ready=true "
                       "tcp6_socket_ok=true udp6_socket_ok=true udp6_bind_any_ok=true mdns_ff02fb_join_ok=false "
                       "adapters_up=0 ipv6_unicast_addrs=0 ipv6_linklocal_addrs=0 ipv6_ula_or_global_addrs=0 "
                       "ipv6_multicast_ifaces=0 ready_for_ipv6_preference=false first_iface=\"\" first_linklocal=\"\" "
                       "first_ula_or_global=\"\" error_detail=\"no up IPv6 multicast-capable interface with unicast "
                       "address\""),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("preflight FAIL"), std::string::npos) << lines;
}

TEST(Ipv6PreflightNamespace, HostWithIpv6PassesWithoutErrorDetail) {
  std::string lines;
  ASSERT_EQ(preflight_in_namespace(true, lines), "") << "a test network namespace is required";
  EXPECT_NE(lines.find("mdns_ff02fb_join_ok=true"), std::string::npos) << lines;
  EXPECT_NE(lines.find("ready_for_ipv6_preference=true"), std::string::npos) << lines;
  // The match stops at the % because the index that follows is assigned by the kernel.
  EXPECT_NE(lines.find("first_ula_or_global=\"fd77::1%"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("error_detail="), std::string::npos) << lines;
  EXPECT_NE(lines.find("IPv6 preference is ON and Windows/host IPv6 preflight PASS."), std::string::npos) << lines;
}

}  // namespace
