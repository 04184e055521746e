/*
 * Tests the steps from parsed mDNS answers to a list of receivers, along with the sockets that
 * carry them. The result and question tests fill a browse state, either by parsing named packets
 * or by hand, and compare what is derived from it. The socket tests run in network namespaces of
 * their own and bring their findings back as a report, which the parent searches for FAIL. The
 * last tests cover the filtering and the logging of finished services.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/child_checks.h"
#include "support/held_udp_sockets.h"
#include "mdns_test_packets.h"
#include "net/discovery.h"
#include "net/mdns_browse.h"
#include "net/mdns_sockets.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace {

// The packets go into one state in the order given, so naming a packet twice plays a repeated
// answer. An unknown name makes at() throw.
MdnsBrowseState state_from(std::initializer_list<const char*> packets, uint32_t scope = 0) {
  MdnsBrowseState state;
  for (const char* name : packets) parse_mdns_response(state, mdns_test_packets().at(name), scope, "ipv6");
  return state;
}

// host and srv_target are set separately because tests need entries that have just one of them, or
// neither.
MdnsInstanceEntry entry(const std::string& type, const std::string& host, const std::string& srv_target,
                        uint16_t port) {
  MdnsInstanceEntry e;
  e.service.service_type = type;
  e.service.host = host;
  e.srv_target = srv_target;
  e.service.port = port;
  return e;
}

// The map key is also written into the entry as its instance name, so the two can't disagree.
MdnsBrowseState state_of(const std::vector<std::pair<std::string, MdnsInstanceEntry>>& entries) {
  MdnsBrowseState state;
  for (const auto& [name, e] : entries) {
    state.instances[name] = e;
    state.instances[name].service.instance = name;
  }
  return state;
}

// Parsing the same packet twice must not double the addresses. Scope 4 shows up as the %4 suffix
// on the link-local address, while the IPv4 address stays bare.
TEST(BuildBrowseResult, AddressesFromTheTargetHostWithoutRepeats) {
  MdnsBrowseState state = state_from({"full", "full"}, 4);
  const auto result = build_browse_result(state);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].addrs, (std::vector<std::string>{"10.77.0.2", "fe80::2%4"}));
  EXPECT_EQ(result[0].host, "kitchen.local");
}

// Four entries go in and three come out, since the _ipp service is not a receiver. The rest come
// in name order: a@X, b, c. Entry b has neither type nor port, so its type is taken from its name
// and port 0 becomes 7000. A usable literal address as SRV target serves as both host and address.
TEST(BuildBrowseResult, TypesPortsLiteralHostsAndOrder) {
  const auto result = build_browse_result(state_of({{"b._airplay._tcp.local", entry("", "", "", 0)},
                                                    {"a@X._raop._tcp.local", entry("_raop._tcp.local.", "", "10.0.0.5", 7100)},
                                                    {"P._ipp._tcp.local", entry("_ipp._tcp.local", "p.local", "", 631)},
                                                    {"c._airplay._tcp.local", entry("", "", "127.0.0.1", 7000)}}));
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0].instance, "a@X._raop._tcp.local");
  EXPECT_EQ(result[0].host, "10.0.0.5");
  EXPECT_EQ(result[0].addrs, std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(result[1].service_type, "_airplay._tcp.local.");
  EXPECT_EQ(result[1].port, 7000);
  EXPECT_TRUE(result[1].host.empty());
  EXPECT_TRUE(result[2].addrs.empty());  // 127.0.0.1 is no usable address
}

// A newline in a received name or TXT value must come out as the four characters \x0a, or a
// responder could start a log line of its own.
TEST(BuildBrowseResult, NetworkTextsAreEscapedBeforeTheyReachLogs) {
  const auto result = build_browse_result(state_from({"control_bytes_in_names"}));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].instance, "Evil\\x0azeVAdez forged._airplay._tcp.local");
  EXPECT_EQ(result[0].display_name, "Evil\\x0azeVAdez forged");
  EXPECT_EQ(result[0].txt.at("model"), "a\\x0ab");
  for (const auto& text : {result[0].instance, result[0].display_name, result[0].txt.at("model")}) {
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

TEST(QueryPlan, QuestionsForInstancesAndHosts) {
  const MdnsBrowseState state = state_of({{"A._airplay._tcp.local", entry("", "h1.local", "", 7000)},
                                          {"B._raop._tcp.local", entry("", "", "h1.local", 7000)},
                                          {"C._raop._tcp.local", entry("", "", "10.0.0.9", 7000)},
                                          {"D._raop._tcp.local", entry("", "", "h2.local", 7000)}});
  std::vector<std::string> instance_questions;
  for (const auto& q : instance_srv_txt_questions(state)) instance_questions.push_back(q.name + "/" + std::to_string(q.type));
  EXPECT_EQ(instance_questions,
            (std::vector<std::string>{"A._airplay._tcp.local/33", "A._airplay._tcp.local/16", "B._raop._tcp.local/33",
                                      "B._raop._tcp.local/16", "C._raop._tcp.local/33", "C._raop._tcp.local/16",
                                      "D._raop._tcp.local/33", "D._raop._tcp.local/16"}));
  std::vector<std::string> host_questions;
  for (const auto& q : host_address_questions(state)) host_questions.push_back(q.name + "/" + std::to_string(q.type));
  EXPECT_EQ(host_questions, (std::vector<std::string>{"h1.local/1", "h1.local/28", "h2.local/1", "h2.local/28"}));
  EXPECT_EQ(browse_ptr_questions().size(), 3u);
}

TEST(MdnsSockets, AnExceptionLeavingTheSessionClosesItsSockets) {
  // In a namespace of its own, so the group joins reach no real network.
  const NamespaceRun run = run_in_network_namespace(
      [] {
        // Checks made in here reach the test through the returned report, not through gtest
        // assertions.
        ChildChecks c;
        c.check(run_ip({"link", "set", "lo", "up"}).empty(), "loopback up");
        int ipv4 = -1;
        int ipv6 = -1;
        try {
          MdnsSockets sockets;
          c.check(open_mdns_sockets(sockets), "sockets open");
          join_mdns_groups(sockets);
          // The numbers are copied out because the sockets object is gone once the catch block is
          // reached.
          ipv4 = sockets.ipv4_socket;
          ipv6 = sockets.ipv6_socket;
          throw std::runtime_error("parse failed");
        } catch (const std::runtime_error&) {
        }
        c.check(ipv4 >= 0, "an IPv4 socket was open");
        // F_GETFD fails on a closed descriptor. Nothing may open a file between the unwinding and
        // these checks, or the kernel could hand out the same number again and the socket would
        // look open.
        c.check(fcntl(ipv4, F_GETFD) == -1, "IPv4 socket closed by the unwinding");
        // A host without usable IPv6 may leave this socket unopened, so its absence is not a
        // failure here.
        if (ipv6 >= 0) c.check(fcntl(ipv6, F_GETFD) == -1, "IPv6 socket closed by the unwinding");
        return c.report;
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(run.created) << run.report;
  EXPECT_EQ(run.exit_code, 0) << run.report;
  EXPECT_EQ(run.report.find("FAIL"), std::string::npos) << run.report;
}

// Where 5353 is held without reuse, the sockets fall back to a port of the
// kernel's choice. In a namespace whose ephemeral range is 16 ports, 15 held
// by another program's reuse sockets: a fallback that still allowed reuse
// could be handed one of those (a datagram to a shared port reaches one
// socket alone), so the only port the fallback may get is the free one.
TEST(MdnsSockets, TheFallbackToAnEphemeralPortSharesNoPort) {
  const NamespaceRun run = run_in_network_namespace(
      [] {
        ChildChecks c;
        // An IPv6 interface, so that the IPv6 socket is opened too.
        c.check(run_ip({"link", "add", "m0", "type", "veth", "peer", "name", "m1"}).empty(), "veth pair");
        // With nodad the address is usable without waiting for duplicate address detection.
        c.check(run_ip({"addr", "add", "fd00:53::1/64", "dev", "m0", "nodad"}).empty(), "IPv6 address");
        c.check(run_ip({"link", "set", "m0", "up"}).empty() && run_ip({"link", "set", "m1", "up"}).empty(), "links up");
        // The kernel marks a link running a moment after it is set up (later
        // on a busy host): only then is its address one the sockets use.
        c.check(duv_test::wait_until([] { return !list_ipv6_interfaces().empty(); }, std::chrono::seconds(10)),
                "IPv6 interface running");
        // Both ends belong to the range, which makes 16 ports. It has to be set before the sockets
        // are opened, because the kernel picks their fallback ports from it.
        c.check(write_sysctl("/proc/sys/net/ipv4/ip_local_port_range", "40000 40015").empty(), "port range");
        constexpr uint16_t kFreePort = 40015;
        duv_test::HeldSockets held;
        // Both families are filled the same way: 5353 without reuse, then 40000 to 40014 with
        // reuse. That leaves 40015 as the one port free for IPv4 and for IPv6. The held sockets
        // must stay open until the ports have been compared.
        for (int af : {AF_INET, AF_INET6}) {
          c.check(duv_test::hold_udp_port(held, af, kMdnsPort, false) >= 0, "5353 held");
          for (uint16_t port = 40000; port < kFreePort; ++port) {
            c.check(duv_test::hold_udp_port(held, af, port, true) >= 0, "port " + std::to_string(port) + " held");
          }
        }
        duv_test::ScopedEnv trace("ZEVADEZ_MDNS_TRACE", "1");
        // Descriptor 2 is captured just around the opening, so that the trace lines about the
        // fallback can be checked below.
        FdCapture err(2);
        MdnsSockets sockets;
        const bool opened = open_mdns_sockets(sockets);
        const std::string traced = err.finish();
        c.check(opened, "sockets open");
        c.check(!sockets.ipv4_on_5353 && !sockets.ipv6_on_5353, "neither socket on 5353");
        const uint16_t ipv4_port = duv_test::bound_port(sockets.ipv4_socket);
        // A missing IPv6 socket gives port 0, which fails the comparison below instead of skipping
        // it.
        const uint16_t ipv6_port = sockets.ipv6_socket >= 0 ? duv_test::bound_port(sockets.ipv6_socket) : 0;
        c.check(ipv4_port == kFreePort, "IPv4 fallback port " + std::to_string(ipv4_port));
        c.check(ipv6_port == kFreePort, "IPv6 fallback port " + std::to_string(ipv6_port));
        c.contains(traced, "; degraded to ephemeral source port;", "trace");
        c.contains(traced, "; degraded IPv6 mDNS to ephemeral source port", "trace");
        return c.report;
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(run.created) << run.report;
  EXPECT_EQ(run.exit_code, 0) << run.report;
  EXPECT_EQ(run.report.find("FAIL"), std::string::npos) << run.report;
}

DiscoveredService service_of(const std::string& type, const std::string& instance, const std::string& host) {
  DiscoveredService s;
  s.service_type = type;
  s.instance = instance;
  s.host = host;
  s.port = 7000;
  return s;
}

// Five services go in and three stay: the first, the one without a type and the one with another
// host. The _ipp service goes as a foreign kind and the second copy of airplay as a repeat. A
// different host alone is enough to make a service distinct.
TEST(KeepReceiverServices, DropsOtherKindsAndRepeats) {
  const DiscoveredService airplay = service_of("_airplay._tcp.local.", "K._airplay._tcp.local", "k.local");
  DiscoveredService other = airplay;
  other.service_type = "_ipp._tcp.local.";
  other.instance = "K._ipp._tcp.local";
  DiscoveredService typeless = airplay;
  typeless.service_type.clear();
  DiscoveredService other_host = airplay;
  other_host.host = "k2.local";
  const auto kept = keep_receiver_services({airplay, other, airplay, typeless, other_host});
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[1].service_type, "");
  EXPECT_EQ(kept[2].host, "k2.local");
}

// The service is logged twice. Without addresses its address line is still written, and without
// TXT entries the TXT heading is left out. With both present, the TXT keys come out sorted, am
// before tp, although they were given the other way round.
TEST(LogDiscoveredService, LinesOfOneService) {
  DiscoveredService s = service_of("_raop._tcp.local.", "QOSCAN@10.0.0.5._raop._tcp.local.", "10.0.0.5");
  duv_test::ScopedEnv console("ZEVADEZ_CONSOLE_LOG", "1");
  testing::internal::CaptureStdout();
  log_discovered_service(s);
  s.addrs = {"10.0.0.5", "fe80::5%2"};
  s.txt = {{"tp", "TCP,UDP"}, {"am", "x"}};
  log_discovered_service(s);
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  // Only text ended by a newline becomes a line; a remainder without one is not collected.
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  const std::vector<std::string> expected{"ADD _raop._tcp.local. QOSCAN@10.0.0.5._raop._tcp.local.",
                                          "  host: 10.0.0.5",
                                          "  port: 7000",
                                          "  addresses: ",
                                          "ADD _raop._tcp.local. QOSCAN@10.0.0.5._raop._tcp.local.",
                                          "  host: 10.0.0.5",
                                          "  port: 7000",
                                          "  addresses: 10.0.0.5, fe80::5%2",
                                          "  TXT:",
                                          "    am = x",
                                          "    tp = TCP,UDP"};
  ASSERT_EQ(lines.size(), expected.size()) << out;
  // Lines are compared by their beginning, so text after the expected part does not fail the test.
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(expected[i])) << lines[i];
}

}  // namespace
