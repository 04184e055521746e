/*
 * Looks for receivers by trying a TCP connect to many IPv4 addresses. The candidates come from the
 * adapters' networks, an optional subnet list in the environment and the neighbour table, gathered
 * in a set so that no address is probed twice. Worker threads draw indexes from a shared counter
 * until the list, the time or the stop flag ends them, and store each hit as a pseudo RAOP
 * service. The scan joins them all before it returns the results.
 */
#include "net/tcp_scan.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "core/text.h"
#include "net/endpoint.h"
#include "net/tcp_connect.h"
#include "platform/neighbour_table.h"
#include "platform/process_signals.h"

namespace {

std::optional<uint32_t> parse_ipv4_host_order(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

void add_host_range(std::set<std::string>& set, uint32_t address, int prefix, std::optional<uint32_t> skip) {
  uint32_t first = (address & 0xffffff00u) + 1;
  uint32_t last = (address & 0xffffff00u) + 254;
  if (prefix >= 24) {
    // Shifting a 32-bit value by 32 is undefined in C++, hence the separate case for /32.
    const uint32_t mask = prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
    first = (address & mask) + 1;
    last = (address | ~mask) - 1;
  }
  // The counter is wider than the addresses, so it cannot wrap to 0 and loop forever when last is
  // the highest 32-bit value.
  for (uint64_t host = first; host <= last; ++host) {
    if (skip.has_value() && host == *skip) continue;
    const std::string text = format_ipv4_host_order(static_cast<uint32_t>(host));
    if (!text.empty()) set.insert(text);
  }
}

// Leading blanks and a sign allowed, trailing text ignored; nothing for a
// text without a number or outside the int range (the item is then skipped).
std::optional<int> parse_prefix(const std::string& text) {
  // strtol sets errno only on failure, so an old ERANGE must be cleared first.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
  return std::clamp(static_cast<int>(value), 16, 30);
}

// An item is an address with an optional "/prefix", /24 when absent. An item that does not parse
// is dropped without affecting the others.
void add_subnet_item(std::set<std::string>& set, const std::string& item) {
  const size_t slash = item.find('/');
  const auto address = parse_ipv4_host_order(item.substr(0, slash));
  if (!address.has_value() || *address == 0) return;
  const auto prefix = slash == std::string::npos ? std::optional<int>(24) : parse_prefix(item.substr(slash + 1));
  if (!prefix.has_value()) return;
  add_host_range(set, *address, *prefix, std::nullopt);
}

void add_subnets(std::set<std::string>& set, std::string text) {
  std::replace(text.begin(), text.end(), ';', ',');
  std::istringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    item = trim_whitespace(item);
    if (!item.empty()) add_subnet_item(set, item);
  }
}

}  // namespace

// On unless switched off: only the five words below disable it, in any letter case, and any other
// value leaves it on.
bool is_tcp_raop_fallback_enabled() {
  const char* value = std::getenv("ZEVADEZ_ENABLE_TCP_RAOP_FALLBACK");
  if (value == nullptr) return true;
  const std::string lower = to_lower_copy(value);
  return lower != "0" && lower != "false" && lower != "no" && lower != "off" && lower != "disabled";
}

// The "QOSCAN@" prefix is what makes the merge treat this record as a pseudo service, so both
// places must keep the same spelling. The host is the address itself, which gives an "ip:" merge
// key.
DiscoveredService make_scan_candidate_record(const std::string& address) {
  DiscoveredService s;
  s.service_type = "_raop._tcp.local.";
  s.instance = "QOSCAN@" + address + "._raop._tcp.local.";
  s.host = address;
  s.display_name = "Sonto/HomePod candidate " + address;
  s.port = kRaopScanPort;
  s.addrs = {address};
  s.txt = {{"am", "AirPlay/RAOP candidate"}, {"tp", "TCP,UDP"}, {"vs", "unknown"}};
  return s;
}

std::set<std::string> collect_scan_candidates(const std::vector<Ipv4AdapterAddress>& adapters,
                                              const std::optional<std::string>& subnets,
                                              std::string_view neighbour_table) {
  std::set<std::string> set;
  for (const Ipv4AdapterAddress& adapter : adapters) {
    const auto address = parse_ipv4_host_order(adapter.address);
    // The adapter's own address is passed as the one to skip, so the machine does not probe itself
    // through this range.
    if (address.has_value() && *address != 0) add_host_range(set, *address, adapter.prefix_length, address);
  }
  if (subnets.has_value()) add_subnets(set, *subnets);
  std::istringstream tokens{std::string(neighbour_table)};
  std::string token;
  // The table is split at blanks and line ends, and only tokens that are usable IPv4 addresses are
  // kept, so headings and other columns fall away.
  while (tokens >> token) {
    if (is_usable_ipv4(token)) set.insert(token);
  }
  return set;
}

// Four threads per hardware thread, as probes mostly wait: 4 give 16, 1 is raised to 8 and 32 are
// cut to 96. An unknown count (0) gives 16, and the inner limit keeps the product from
// overflowing.
unsigned scan_probe_thread_count(unsigned hardware_threads) {
  const unsigned wanted = hardware_threads == 0 ? 16 : 4 * std::min(hardware_threads, 1024u);
  return std::clamp(wanted, 8u, 96u);
}

void tcp_probe_worker(TcpScanShared& shared) {
  const ThreadFaultStack fault_stack;
  // Deadline and stop flag are looked at only between probes, so a worker can overrun either by
  // one probe timeout.
  while (std::chrono::steady_clock::now() < shared.deadline && (shared.stop == nullptr || !shared.stop->load())) {
    // The atomic increment gives each index to exactly one worker, so the candidate list needs no
    // lock as long as nobody changes it while they run.
    const uint64_t index = shared.next_index.fetch_add(1);
    if (index >= shared.candidates.size()) return;
    const std::string& candidate = shared.candidates[index];
    if (!probe_tcp_port(candidate, kRaopScanPort, kScanProbeTimeoutMs)) continue;
    DiscoveredService record = make_scan_candidate_record(candidate);
    const std::lock_guard lock(shared.results_mutex);
    shared.results.push_back(std::move(record));
  }
}

// Runs for at least one second unless cap comes earlier, and blocks the caller until the last
// worker is done.
std::vector<DiscoveredService> scan_tcp_raop_candidates(uint32_t seconds, const std::atomic<bool>& stop,
                                                        std::chrono::steady_clock::time_point cap) {
  const char* subnets = std::getenv("ZEVADEZ_SCAN_SUBNETS");
  const std::set<std::string> set =
      collect_scan_candidates(list_ipv4_adapter_addresses(), subnets ? std::optional<std::string>(subnets) : std::nullopt,
                              read_neighbour_table_text());
  if (set.empty()) return {};
  TcpScanShared shared;
  const auto length = std::chrono::seconds(std::max<uint32_t>(seconds, 1));
  shared.deadline = std::min(std::chrono::steady_clock::now() + length, cap);
  shared.stop = &stop;
  // The list must be complete before the first thread starts, since the workers read it unlocked.
  shared.candidates.assign(set.begin(), set.end());
  std::vector<std::thread> threads;
  const unsigned count = scan_probe_thread_count(std::thread::hardware_concurrency());
  try {
    for (unsigned i = 0; i < count; ++i) threads.emplace_back(tcp_probe_worker, std::ref(shared));
  } catch (const std::system_error&) {
    // Fewer threads than planned still cover the list; the ones started are joined below.
  }
  // Joining comes first because the workers use this function's local state; afterwards the
  // results can be moved out without the mutex.
  for (std::thread& thread : threads) thread.join();
  return std::move(shared.results);
}
