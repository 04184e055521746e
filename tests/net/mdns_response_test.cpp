/*
 * Feeds prepared datagrams to the mDNS response parser and checks the browse state it fills. One
 * helper parses a named packet into a fresh state and captures the trace, another joins a host's
 * addresses for comparison. The tests go from single malformed packets through complete answers to
 * floods of valid records. Where several packets share a state, they show that earlier records
 * survive and later ones are still accepted.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include "mdns_test_packets.h"
#include "net/mdns_response.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count of live heap bytes (its allocator replaces malloc's).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

struct ParseOutcome {
  MdnsBrowseState state;
  std::string trace;
};

// A missing packet is reported as a test failure and gives an empty outcome, where at() would
// throw. Tracing is switched on before parsing because the drop lines are written only then.
ParseOutcome parse(const std::string& packet_name, uint32_t scope = 0, const char* family = "ipv4") {
  const auto& packets = mdns_test_packets();
  const auto found = packets.find(packet_name);
  EXPECT_NE(found, packets.end()) << "peer wrote no packet " << packet_name;
  ParseOutcome outcome;
  if (found == packets.end()) return outcome;
  duv_test::ScopedEnv trace("ZEVADEZ_MDNS_TRACE", "1");
  testing::internal::CaptureStderr();
  // An exact-size copy, so AddressSanitizer sees any read past the datagram.
  const std::vector<uint8_t> datagram(found->second);
  parse_mdns_response(outcome.state, datagram, scope, family);
  outcome.trace = testing::internal::GetCapturedStderr();
  return outcome;
}

// Joins in stored order, so comparisons also check the order of arrival. An unknown host gives the
// same empty text as one without addresses.
std::string hosts_of(const MdnsBrowseState& state, const std::string& host) {
  const auto found = state.host_addresses.find(host);
  if (found == state.host_addresses.end()) return "";
  std::string joined;
  for (const auto& address : found->second) joined += (joined.empty() ? "" : ",") + address;
  return joined;
}

struct DropCase {
  const char* packet;
  uint64_t drops;
  const char* trace;          // the one drop line, or "" for none
  const char* kitchen_addrs;  // addresses of kitchen.local afterwards
};

class MalformedPacketTest : public testing::TestWithParam<DropCase> {};

// The whole captured text is compared, so a second drop line or a stray message fails the case as
// well.
TEST_P(MalformedPacketTest, CountsNamesAndKeepsWhatCameBefore) {
  const DropCase& c = GetParam();
  const ParseOutcome outcome = parse(c.packet, 0, "ipv6");
  EXPECT_EQ(outcome.state.malformed_drops, c.drops);
  const std::string expected =
      std::string(c.trace).empty() ? "" : "zeVAdez WIP00008L_MDNS_SCAN: MDNS_DROP malformed=" + std::string(c.trace) + "\n";
  EXPECT_EQ(outcome.trace, expected);
  EXPECT_EQ(hosts_of(outcome.state, "kitchen.local"), c.kitchen_addrs);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, MalformedPacketTest,
    testing::Values(DropCase{"short_header", 1, "short_header family=ipv6", ""},
                    DropCase{"nonzero_id", 1, "nonzero_id id=1", ""},
                    DropCase{"bad_opcode", 1, "bad_opcode opcode=2", ""},
                    DropCase{"nonzero_rcode", 1, "nonzero_rcode rcode=3", ""},
                    DropCase{"plain_query", 0, "", ""},
                    DropCase{"query_with_answers", 1, "query_with_answers", ""},
                    DropCase{"bad_question_class", 1, "bad_question_class class=3", ""},
                    DropCase{"truncated_question", 1, "truncated_question", ""},
                    DropCase{"question_pointer_loop", 1, "bad_question_name_or_compression_loop", ""},
                    DropCase{"rr_pointer_loop_after_valid", 1, "bad_rr_name_or_compression_loop", "10.77.0.9"},
                    DropCase{"truncated_rr_header", 1, "truncated_rr_header", "10.77.0.9"},
                    DropCase{"rdlen_overflow", 1, "rdlen_overflow", "10.77.0.9"},
                    DropCase{"counts_beyond_packet", 0, "", "10.77.0.9"},
                    DropCase{"bad_rr_class_then_valid", 1, "bad_rr_class type=1 class=3", "10.77.0.9"},
                    DropCase{"cache_flush_class", 0, "", "10.0.0.4"},
                    DropCase{"unusable_a", 0, "", ""},
                    DropCase{"bad_ptr_rdata_name", 1, "bad_ptr_rdata_name", "10.77.0.9"},
                    DropCase{"bad_srv_rdata_header", 1, "bad_srv_rdata_header", ""},
                    DropCase{"bad_srv_target_name", 1, "bad_srv_target_name", "10.77.0.9"},
                    DropCase{"bad_txt_string_len", 1, "bad_txt_string_len", "10.77.0.9"}),
    [](const auto& info) { return std::string(info.param.packet); });

// One packet brings all the record types an entry needs. The TXT entry a shows that a value is
// split off at the first equals sign, so "b=c" stays whole, and flag has an empty value.
TEST(ParseMdnsResponse, OneResponseCompletesAnInstance) {
  const ParseOutcome outcome = parse("full", 5, "ipv6");
  EXPECT_EQ(outcome.state.malformed_drops, 0u);
  ASSERT_EQ(outcome.state.instances.size(), 1u);
  const MdnsInstanceEntry& entry = outcome.state.instances.at("Kitchen._airplay._tcp.local");
  EXPECT_EQ(entry.service.service_type, "_airplay._tcp.local.");
  EXPECT_EQ(entry.service.instance, "Kitchen._airplay._tcp.local");
  EXPECT_EQ(entry.service.display_name, "Kitchen");
  EXPECT_EQ(entry.service.host, "kitchen.local");
  EXPECT_EQ(entry.srv_target, "kitchen.local");
  EXPECT_EQ(entry.service.port, 7000);
  // The parser stores addresses under the host name and leaves the service's own list empty;
  // build_browse_result joins the two later.
  EXPECT_TRUE(entry.service.addrs.empty());
  const std::map<std::string, std::string> txt{
      {"deviceid", "AA:BB:CC:DD:EE:FF"}, {"model", "X"}, {"flag", ""}, {"a", "b=c"}};
  EXPECT_EQ(entry.service.txt, txt);
  EXPECT_EQ(hosts_of(outcome.state, "kitchen.local"), "10.77.0.2,fe80::2%5");
}

// A link-local address is ambiguous without its interface, so a nonzero scope is added as a
// suffix. Scope 0 means that none is known and adds nothing.
TEST(ParseMdnsResponse, ScopeComesFromTheSocketFamily) {
  EXPECT_EQ(hosts_of(parse("scoped_aaaa", 7, "ipv6").state, "kitchen.local"), "fe80::7%7");
  EXPECT_EQ(hosts_of(parse("scoped_aaaa", 0, "ipv4").state, "kitchen.local"), "fe80::7");
}

TEST(ParseMdnsResponse, RepeatedAnswersAndLoneRecords) {
  MdnsBrowseState state;
  for (const char* name : {"counts_beyond_packet", "counts_beyond_packet"}) {
    const auto& packet = mdns_test_packets().at(name);
    parse_mdns_response(state, packet, 0, "ipv4");
  }
  EXPECT_EQ(hosts_of(state, "kitchen.local"), "10.77.0.9");  // a repeat is dropped at once

  // An SRV record with port 0 yields the default 7000, so the entry remains usable.
  const MdnsBrowseState srv = parse("srv_port_zero").state;
  EXPECT_EQ(srv.instances.at("Kitchen._airplay._tcp.local").service.port, 7000);
  // The TXT strings read before the broken one are kept, here model with the value X.
  const MdnsBrowseState txt = parse("bad_txt_string_len").state;
  EXPECT_EQ(txt.instances.at("Kitchen._airplay._tcp.local").service.txt.at("model"), "X");
}

// One state takes every other packet first, malformed ones and floods alike, and must still
// complete the Kitchen instance from the valid one. The table above accounts for 16 drops, so at
// least 15 shows that the bad packets were really counted. The valid packet may add none.
TEST(ParseMdnsResponse, MalformedPacketsNeverHideTheValidOnesAfterThem) {
  MdnsBrowseState state;
  for (const auto& [name, packet] : mdns_test_packets()) {
    if (name != "full") parse_mdns_response(state, packet, 0, "ipv4");
  }
  const uint64_t drops = state.malformed_drops;
  EXPECT_GE(drops, 15u);
  parse_mdns_response(state, mdns_test_packets().at("full"), 0, "ipv4");
  EXPECT_EQ(state.malformed_drops, drops);
  EXPECT_EQ(state.instances.at("Kitchen._airplay._tcp.local").service.host, "kitchen.local");
}

// Bytes the heap holds right now, as the allocator in use counts them.
size_t heap_bytes_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // uordblks counts allocated blocks and leaves out free memory that malloc holds back for reuse.
  return mallinfo2().uordblks;
#endif
}

TEST(ParseMdnsResponse, FloodsOfValidRecordsStayWithinTheSessionBounds) {
  const auto& packets = mdns_test_packets();
  // Read after the packets have been loaded, because loading them here would otherwise count as
  // growth of the state.
  const size_t heap_before = heap_bytes_in_use();
  size_t heap_grown = 0;
  {
    MdnsBrowseState state;
    parse_mdns_response(state, packets.at("full"), 0, "ipv4");
    // Each flood datagram is near 64 KB of distinct, well-formed records; the
    // address flood is sent again and again as a repeating responder would.
    for (const char* flood : {"flood_instances", "flood_hosts", "flood_txt"}) {
      // Each of these aims at another limit: the number of instances, of host names, and of TXT
      // entries.
      parse_mdns_response(state, packets.at(flood), 0, "ipv4");
    }
    for (int repeat = 0; repeat < 50; ++repeat) {
      parse_mdns_response(state, packets.at("flood_addresses"), 0, "ipv4");
      parse_mdns_response(state, packets.at("repeated_a"), 0, "ipv4");
    }
    // Measured while the state is still alive; after the closing brace its memory would be
    // released and the growth hidden.
    heap_grown = heap_bytes_in_use() - heap_before;

    EXPECT_EQ(state.malformed_drops, 0u);
    // Records beyond a limit are well formed, so they are counted apart from the malformed ones,
    // which stay at 0.
    EXPECT_GT(state.over_limit_drops, 0u);
    // Equality shows that the flood really filled the table up to its limit; a smaller size would
    // mean the limit was never tested.
    EXPECT_EQ(state.instances.size(), kMdnsMaxInstances);
    EXPECT_EQ(state.host_addresses.size(), kMdnsMaxHostNames);
    for (const auto& [host, addresses] : state.host_addresses) EXPECT_LE(addresses.size(), kMdnsMaxAddressesPerHost);
    // What came before the floods is intact and still completes its instance.
    const MdnsInstanceEntry& kitchen = state.instances.at("Kitchen._airplay._tcp.local");
    EXPECT_EQ(kitchen.service.host, "kitchen.local");
    EXPECT_EQ(kitchen.service.txt.size(), kMdnsMaxTxtEntries);
    EXPECT_EQ(kitchen.service.txt.at("model"), "X");
    const std::string kitchen_addrs = hosts_of(state, "kitchen.local");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The comma at the end shows that further addresses were added behind the two original ones.
    EXPECT_EQ(kitchen_addrs.rfind("10.77.0.2,fe80::2,", 0), 0u) << kitchen_addrs;
  }
  // An unbounded state grew by megabytes on the same input (2.4 MB with
  // repeats dropped, far more with them kept); the bounded one by about 150 KB.
  EXPECT_LT(heap_grown, size_t{512} << 10) << heap_grown;
}

// The root name decodes to an empty string, which would make an instance without a name. The one
// instance left must be Kitchen, and the root pointer is not counted as malformed.
TEST(ParseMdnsResponse, PointerAtTheRootNameMakesNoInstance) {
  const ParseOutcome outcome = parse("ptr_to_root");
  EXPECT_EQ(outcome.state.malformed_drops, 0u);
  ASSERT_EQ(outcome.state.instances.size(), 1u);
  EXPECT_EQ(outcome.state.instances.begin()->first, "Kitchen._airplay._tcp.local");
}

// Cuts the packet at each length from 0 to its full size. A cut does at most one piece of damage,
// so more than one drop would mean that the parser went on reading after losing its place.
TEST(ParseMdnsResponse, EveryPrefixOfAValidPacketIsSafe) {
  const auto& full = mdns_test_packets().at("full");
  for (size_t length = 0; length <= full.size(); ++length) {
    MdnsBrowseState state;
    // A copy of exactly this length lets AddressSanitizer notice a read past the cut, which would
    // go unseen inside the full packet.
    const std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    parse_mdns_response(state, prefix, 0, "ipv4");
    EXPECT_LE(state.malformed_drops, 1u) << length;
  }
}

}  // namespace
