/*
 * Checks how scan candidates are gathered from adapters, a subnet list and a neighbour table, and
 * how worker threads probe them. Candidate sets are compared by size, by first and last entry in
 * text order, and by addresses that must be there or must not. The workers share one
 * TcpScanShared, taking candidates through its atomic next_index until the list or the time runs
 * out; the final index shows how often they reached for one.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "net/tcp_scan.h"
#include "support/test_support.h"

namespace {

struct RangeCase {
  const char* name;
  std::vector<Ipv4AdapterAddress> adapters;
  const char* subnets;  // nullptr: variable unset
  const char* neighbours;
  size_t count;
  const char* first;
  const char* last;  // in text order
  std::vector<const char*> present;
  std::vector<const char*> absent;
};

class ScanCandidatesTest : public testing::TestWithParam<RangeCase> {};

TEST_P(ScanCandidatesTest, CandidateSet) {
  const RangeCase& c = GetParam();
  const auto set = collect_scan_candidates(c.adapters, c.subnets ? std::optional<std::string>(c.subnets) : std::nullopt,
                                           c.neighbours);
  EXPECT_EQ(set.size(), c.count);
  // The size check above does not stop the test, and reading the first or last element of an empty
  // set would be undefined.
  if (!set.empty()) {
    EXPECT_EQ(*set.begin(), c.first);
    EXPECT_EQ(*set.rbegin(), c.last);
  }
  for (const char* address : c.present) EXPECT_TRUE(set.count(address)) << address;
  for (const char* address : c.absent) EXPECT_FALSE(set.count(address)) << address;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ScanCandidatesTest,
    testing::Values(
        RangeCase{"Nothing", {}, nullptr, "", 0, "", "", {}, {}},
        RangeCase{"AdapterSlash24WithoutOwnAddress", {{"192.168.1.5", 24}}, nullptr, "", 253, "192.168.1.1",
                  "192.168.1.99", {"192.168.1.254"}, {"192.168.1.5", "192.168.1.0", "192.168.1.255"}},
        RangeCase{"AdapterSlash20ScansItsSlash24", {{"192.168.1.5", 20}}, nullptr, "", 253, "192.168.1.1",
                  "192.168.1.99", {}, {"192.168.0.1", "192.168.1.5"}},
        RangeCase{"ItemSlash28", {}, "10.1.2.3/28", "", 14, "10.1.2.1", "10.1.2.9", {"10.1.2.3", "10.1.2.14"},
                  {"10.1.2.15"}},
        RangeCase{"ItemWithoutPrefixKeepsItsOwnAddress", {}, "10.1.2.3", "", 254, "10.1.2.1", "10.1.2.99",
                  {"10.1.2.3", "10.1.2.254"}, {}},
        RangeCase{"ItemSlash16ScansOneSlash24", {}, "10.1.0.0/16", "", 254, "10.1.0.1", "10.1.0.99", {}, {"10.1.1.1"}},
        RangeCase{"Slash31IsSlash30", {}, "10.1.2.0/31", "", 2, "10.1.2.1", "10.1.2.2", {}, {}},
        RangeCase{"Slash8IsSlash16", {}, "10.1.2.0/8", "", 254, "10.1.2.1", "10.1.2.99", {}, {}},
        RangeCase{"SeparatorsBlanksAndEmptyItems", {}, " 10.1.2.0/30 ;; ,\t10.9.9.0/30\r\n,", "", 4, "10.1.2.1",
                  "10.9.9.2", {"10.9.9.1"}, {}},
        RangeCase{"BlankBeforeSlashSkipsTheItem", {}, "10.1.2.0 /30,0.0.0.0/30,10.3.3.0/30", "", 2, "10.3.3.1",
                  "10.3.3.2", {}, {"10.1.2.1"}},
        RangeCase{"BadPrefixSkipsOnlyThatItem", {}, "10.1.2.0/x,10.1.3.0/99999999999,10.3.3.0/ +30junk", "", 2,
                  "10.3.3.1", "10.3.3.2", {}, {}},
        RangeCase{"NeighbourTable",
                  {},
                  nullptr,
                  "IP address       HW type     Flags       HW address            Mask     Device\n"
                  "192.168.1.255    0x1 0x2 02:00:00:00:00:01 * eth0\n224.0.0.251 0x1 0x2 x * eth0\n"
                  "127.0.0.1 0x1 0x2 x * lo\n169.254.9.9 0x1 0x2 x * eth0\n10.0.0.7 0x1 0x2 x * eth0\n",
                  3, "10.0.0.7", "224.0.0.251", {"192.168.1.255"}, {"127.0.0.1", "169.254.9.9"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScanProbeThreadCount, FourPerHardwareThreadBetween8And96) {
  // Three hardware threads give 12; one would give 4 and is raised to 8; 64 would give 256 and is
  // cut to 96. Zero, which the standard library reports when the count is unknown, gives 16.
  const std::vector<std::pair<unsigned, unsigned>> cases{{0, 16}, {1, 8}, {2, 8}, {3, 12}, {8, 32}, {24, 96}, {64, 96}};
  for (const auto& [hardware, threads] : cases) EXPECT_EQ(scan_probe_thread_count(hardware), threads) << hardware;
}

TEST(TcpRaopFallbackSwitch, OffOnlyForTheOffWords) {
  const std::vector<std::pair<const char*, bool>> cases{{nullptr, true}, {"", true},      {"2", true},
                                                        {"Disabled", false}, {"OFF", false}, {"0", false},
                                                        {"no", false},       {"False", false}};
  for (const auto& [value, on] : cases) {
    // The variable changes on every pass, so the switch has to read the environment at each call;
    // a value cached from the first pass would fail the later cases. The off words match in any
    // letter case.
    duv_test::ScopedEnv env("ZEVADEZ_ENABLE_TCP_RAOP_FALLBACK", value);
    EXPECT_EQ(is_tcp_raop_fallback_enabled(), on) << (value ? value : "unset");
  }
}

TEST(MakeScanCandidateRecord, PseudoRaopService) {
  const DiscoveredService s = make_scan_candidate_record("192.168.1.20");
  EXPECT_EQ(s.service_type, "_raop._tcp.local.");
  EXPECT_EQ(s.instance, "QOSCAN@192.168.1.20._raop._tcp.local.");
  EXPECT_EQ(s.host, "192.168.1.20");
  EXPECT_EQ(s.display_name, "Sonto/HomePod candidate 192.168.1.20");
  EXPECT_EQ(s.port, 7000);
  EXPECT_EQ(s.addrs, std::vector<std::string>{"192.168.1.20"});
  const std::map<std::string, std::string> txt{{"am", "AirPlay/RAOP candidate"}, {"tp", "TCP,UDP"}, {"vs", "unknown"}};
  // Comparing the whole map also catches an extra key.
  EXPECT_EQ(s.txt, txt);
}

TEST(TcpProbeWorker, StopsAtTheDeadlineAndAtTheEndOfTheList) {
  TcpScanShared past;
  past.deadline = std::chrono::steady_clock::now();
  past.candidates = {"192.0.2.1"};
  tcp_probe_worker(past);
  // The deadline is checked before an index is taken, so a worker that starts too late leaves the
  // counter at 0 and probes nothing.
  EXPECT_EQ(past.next_index.load(), 0u);

  TcpScanShared refused;
  refused.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  refused.candidates = {"not-an-address", "127.0.0.1"};
  tcp_probe_worker(refused);
  // Two candidates, yet 3: the worker takes 0 and 1, then takes 2 and finds the list at its end.
  // It also shows that an unusable address does not stop the worker.
  EXPECT_EQ(refused.next_index.load(), 3u);
}

}  // namespace

namespace {

TEST(TcpScanConcurrency, ManyProbeThreadsTakeEveryCandidateOnce) {
  // Loopback candidates only; whatever answers on port 7000 there, every
  // candidate is taken by exactly one thread and reported at most once.
  TcpScanShared shared;
  // Has to outlast all the probes: a worker stopped by the deadline would not make its last grab,
  // and the final count would fall short.
  shared.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 1; i <= 60; ++i) shared.candidates.push_back("127.0.0." + std::to_string(i));
  std::vector<std::thread> threads;
  // A thread copies its arguments, so std::ref is needed for all workers to share one state.
  for (int i = 0; i < 16; ++i) threads.emplace_back(tcp_probe_worker, std::ref(shared));
  for (auto& thread : threads) thread.join();
  std::set<std::string> hosts;
  for (const auto& s : shared.results) hosts.insert(s.host);
  // The set drops repeated hosts, so equal sizes mean that no host was reported twice. The results
  // are read without a lock, which is fine only after the joins.
  EXPECT_EQ(hosts.size(), shared.results.size());
  EXPECT_LE(shared.results.size(), 60u);
  // The 60 candidates take one step each, and each of the 16 threads takes one more to find the
  // list finished, giving 76.
  EXPECT_EQ(shared.next_index.load(), 60u + 16u);
}

}  // namespace
