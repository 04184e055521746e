/*
 * Pins down how address texts are parsed, classified and printed, and how endpoints are built from
 * them. Tables of cases drive the parameterised tests, where one input text is run through several
 * functions so that their answers can be compared; the remaining tests call the functions
 * directly. No test depends on another or leaves state behind. Nothing is sent over a network, but
 * the case with a named zone relies on the loopback interface being called lo and having index 1.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/endpoint.h"

namespace {

struct EndpointCase {
  const char* name;
  const char* address;
  uint16_t port;
  // When false, the three expected endpoint fields below are not looked at; `printed` still is.
  bool present;
  // 0 stands for IPv4 and 1 for IPv6; these are not the system's AF_ values.
  int32_t family;
  // The address as the endpoint keeps it, without brackets and zone; the zone goes into
  // `scope_id`.
  const char* stored_address;
  uint32_t scope_id;
  const char* printed;  // format_address_port of the same text and port
};

class MakeEndpointTest : public testing::TestWithParam<EndpointCase> {};

// The same text goes through make_endpoint and straight into format_address_port, and both must
// print alike. For "[fe80::1%5]" the endpoint holds "fe80::1" and scope 5, and printing puts
// brackets and zone back.
TEST_P(MakeEndpointTest, BuildsAndPrints) {
  const EndpointCase& c = GetParam();
  const auto endpoint = make_endpoint(c.address, c.port, "host.local");
  // An ASSERT, because the lines below dereference the optional.
  ASSERT_EQ(endpoint.has_value(), c.present);
  if (c.present) {
    EXPECT_EQ(endpoint->family, c.family);
    EXPECT_EQ(endpoint->address, c.stored_address);
    EXPECT_EQ(endpoint->scope_id, c.scope_id);
    EXPECT_EQ(endpoint->host, "host.local");
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(format_endpoint(*endpoint), c.printed);
  }
  // Outside the condition on purpose: printing must also work for texts that make no endpoint,
  // such as a host name or port 0.
  EXPECT_EQ(format_address_port(c.address, c.port), c.printed);
}

// A bad zone does not cost the address: an unknown interface, an empty zone or "12x" gives scope 0
// and is left out when printed. An empty address, port 0, a host name and a three-part IPv4 text
// give no endpoint at all. The case names become part of the test names, so gtest needs them
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, MakeEndpointTest,
    testing::Values(
        EndpointCase{"EmptyAddress", "", 7000, false, 0, "", 0, ":7000"},
        EndpointCase{"PortZero", "10.0.0.1", 0, false, 0, "", 0, "10.0.0.1:0"},
        EndpointCase{"Ipv4", "192.168.1.20", 7000, true, 0, "192.168.1.20", 0, "192.168.1.20:7000"},
        EndpointCase{"BracketedIpv4", "[10.0.0.1]", 7000, true, 0, "10.0.0.1", 0, "10.0.0.1:7000"},
        EndpointCase{"BracketedScoped", "[fe80::1%5]", 7000, true, 1, "fe80::1", 5, "[fe80::1%5]:7000"},
        // A zone named as the system names it is that interface's index (loopback is 1).
        EndpointCase{"NamedZone", "[fe80::1%lo]", 7000, true, 1, "fe80::1", 1, "[fe80::1%1]:7000"},
        EndpointCase{"ZoneNamingNoInterface", "fe80::1%nosuchif9", 7000, true, 1, "fe80::1", 0, "[fe80::1]:7000"},
        EndpointCase{"EmptyZone", "fe80::1%", 7000, true, 1, "fe80::1", 0, "[fe80::1]:7000"},
        EndpointCase{"TrailingLettersZone", "fe80::1%12x", 7000, true, 1, "fe80::1", 0, "[fe80::1]:7000"},
        EndpointCase{"PortAfterBracket", "[::1]:7000", 7000, true, 1, "::1", 0, "[::1]:7000"},
        EndpointCase{"GlobalIpv6", "2001:db8::1", 7000, true, 1, "2001:db8::1", 0, "[2001:db8::1]:7000"},
        EndpointCase{"HostName", "living-room.local", 7000, false, 0, "", 0, "living-room.local:7000"},
        EndpointCase{"ThreePartIpv4", "1.2.3", 5000, false, 0, "", 0, "1.2.3:5000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EndpointValueOr, TakesFallbackOnlyWhenAbsent) {
  // Only the address is set, as it alone tells which of the two endpoints came back.
  NetworkEndpoint fallback;
  fallback.address = "fallback";
  const auto present = make_endpoint("10.0.0.2", 6000, "");
  EXPECT_EQ(endpoint_value_or(present, fallback).address, "10.0.0.2");
  EXPECT_EQ(endpoint_value_or(std::nullopt, fallback).address, "fallback");
}

struct StripCase {
  const char* name;
  const char* text;
  const char* without_brackets;
  const char* without_scope;
  // The result of parsing the original text, brackets included, not of the stripped one.
  uint32_t scope;
};

class StripTest : public testing::TestWithParam<StripCase> {};

// The functions each get the raw text. strip_ipv6_scope copes with brackets, but
// parse_ipv6_scope_id does not: "[fe80::1%7]" gives "fe80::1" from the first and 0 from the
// second. Whoever wants the zone must strip the brackets beforehand.
TEST_P(StripTest, BracketsAndScope) {
  EXPECT_EQ(strip_address_brackets(GetParam().text), GetParam().without_brackets);
  EXPECT_EQ(strip_ipv6_scope(GetParam().text), GetParam().without_scope);
  EXPECT_EQ(parse_ipv6_scope_id(GetParam().text), GetParam().scope);
}

// Brackets come off only as a pair, so "[" and "[fe80::1" stay as they are. 4294967296 is one more
// than 32 bits can hold and gives scope 0.
INSTANTIATE_TEST_SUITE_P(Texts, StripTest,
                         testing::Values(StripCase{"LoneBracket", "[", "[", "[", 0}, StripCase{"UnclosedBracket", "[fe80::1", "[fe80::1", "[fe80::1", 0},
                                         StripCase{"BracketedScoped", "[fe80::1%7]", "fe80::1%7", "fe80::1", 0},
                                         StripCase{"Scoped", "fe80::1%7", "fe80::1%7", "fe80::1", 7},
                                         StripCase{"ZoneOverflow", "fe80::1%4294967296", "fe80::1%4294967296", "fe80::1", 0},
                                         StripCase{"EmptyBrackets", "[]", "", "", 0}, StripCase{"Empty", "", "", "", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ClassifyCase {
  const char* name;
  const char* text;
  bool ipv4;
  bool ipv6;
  bool link_local;
  // Stricter than `link_local`: the bracketed "[fe80::1%3]" passes that test but not this one,
  // while an unbracketed zone passes both.
  bool link_local_address;
  bool usable_ipv4;
};

class ClassifyTest : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, AddressTests) {
  const ClassifyCase& c = GetParam();
  EXPECT_EQ(is_ipv4_literal(c.text), c.ipv4);
  EXPECT_EQ(is_ipv6_literal(c.text), c.ipv6);
  EXPECT_EQ(is_ipv6_link_local(c.text), c.link_local);
  EXPECT_EQ(is_ipv6_link_local_address(c.text), c.link_local_address);
  EXPECT_EQ(is_usable_ipv4(c.text), c.usable_ipv4);
}

INSTANTIATE_TEST_SUITE_P(Texts, ClassifyTest,
                         testing::Values(ClassifyCase{"Private", "10.0.0.1", true, false, false, false, true},
                                         ClassifyCase{"LowestUsable", "0.0.0.1", true, false, false, false, true},
                                         ClassifyCase{"Loopback", "127.0.0.1", true, false, false, false, false},
                                         ClassifyCase{"LinkLocalV4", "169.254.3.4", true, false, false, false, false},
                                         ClassifyCase{"Unspecified", "0.0.0.0", true, false, false, false, false},
                                         ClassifyCase{"ThreeParts", "1.2.3", false, false, false, false, false},
                                         ClassifyCase{"BracketedLinkLocal", "[fe80::1%3]", false, true, true, false, false},
                                         ClassifyCase{"ScopedLinkLocal", "fe80::1%3", false, true, true, true, false},
                                         ClassifyCase{"TopOfFe80Slash10", "febf::1", false, true, true, true, false},
                                         ClassifyCase{"SiteLocal", "fec0::1", false, true, false, false, false},
                                         ClassifyCase{"Global", "2001:db8::1", false, true, false, false, false},
                                         ClassifyCase{"HostName", "name.local", false, false, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A zone is added only if the address is link-local, has none yet and the index is not 0. An
// existing zone wins, so "fe80::2%3" keeps its 3 when 9 is offered.
TEST(AppendIpv6Scope, OnlyLinkLocalWithoutZoneGainsOne) {
  EXPECT_EQ(append_ipv6_scope("fe80::2", 9), "fe80::2%9");
  EXPECT_EQ(append_ipv6_scope("2001:db8::2", 9), "2001:db8::2");
  EXPECT_EQ(append_ipv6_scope("fe80::2%3", 9), "fe80::2%3");
  EXPECT_EQ(append_ipv6_scope("fe80::2", 0), "fe80::2");
  EXPECT_EQ(append_ipv6_scope("10.0.0.1", 9), "10.0.0.1");
}

TEST(FixedTexts, BindWsaAndHostOrder) {
  EXPECT_EQ(format_local_bind(1, 6001), "local=[::]:6001 local_family=ipv6");
  EXPECT_EQ(format_local_bind(0, 0), "local=0.0.0.0:0 local_family=ipv4");
  // Any family other than 1 is treated as IPv4, here the meaningless 7.
  EXPECT_EQ(format_local_bind(7, 1), "local=0.0.0.0:1 local_family=ipv4");
  EXPECT_EQ(format_wsa_error(10060), "WSA=10060");
  EXPECT_EQ(format_wsa_error(-5), "WSA=-5");
  // The highest byte comes first: C0, A8, 01 and 14 are 192, 168, 1 and 20.
  EXPECT_EQ(format_ipv4_host_order(0xC0A80114u), "192.168.1.20");
}

TEST(FormatSockaddr, EachFamily) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(6002);
  inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(7000);
  inet_pton(AF_INET6, "fe80::5", &v6.sin6_addr);
  // Only the family is filled in; it stands for any address that is neither IPv4 nor IPv6.
  sockaddr other{};
  other.sa_family = AF_UNIX;

  uint16_t port = 1;
  EXPECT_EQ(format_sockaddr(reinterpret_cast<sockaddr*>(&v4), &port), "10.1.2.3");
  EXPECT_EQ(port, 6002);
  EXPECT_EQ(format_sockaddr_with_scope(reinterpret_cast<sockaddr*>(&v4)), "10.1.2.3:6002");
  EXPECT_EQ(format_sockaddr(reinterpret_cast<sockaddr*>(&v6), &port), "fe80::5");
  // This form writes the scope after the port and shows it even when it is 0, whereas
  // format_sockaddr adds "%4" to the address and leaves a zero scope out.
  EXPECT_EQ(format_sockaddr_with_scope(reinterpret_cast<sockaddr*>(&v6)), "[fe80::5]:7000%scope=0");
  v6.sin6_scope_id = 4;
  EXPECT_EQ(format_sockaddr(reinterpret_cast<sockaddr*>(&v6), &port), "fe80::5%4");
  EXPECT_EQ(format_sockaddr_with_scope(reinterpret_cast<sockaddr*>(&v6)), "[fe80::5]:7000%scope=4");
  EXPECT_EQ(format_sockaddr(&other, &port), "");
  // An unsupported family must reset the port and not leave the value of an earlier call for the
  // caller to use.
  EXPECT_EQ(port, 0);
  EXPECT_EQ(format_sockaddr_with_scope(&other), "unknown");
}

}  // namespace
