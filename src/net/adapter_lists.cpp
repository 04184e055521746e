/*
 * Filters one raw adapter reading down to the addresses discovery can use and turns them from
 * binary into text. The rules work on a list passed in, and the two parameterless functions feed
 * them a fresh reading. IPv4 entries keep their order; IPv6 entries are sorted and freed of
 * duplicates.
 */
#include "net/adapter_lists.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <tuple>

#include "net/endpoint.h"

namespace {

constexpr uint8_t kDefaultPrefix = 24;

std::string address_text(const AdapterAddressEntry& entry) {
  char buffer[65] = {};
  // An entry that cannot be converted yields empty text, which both lists skip.
  if (inet_ntop(entry.family, entry.address.data(), buffer, sizeof(buffer)) == nullptr) return {};
  return buffer;
}

bool is_unspecified_or_loopback_v6(const AdapterAddressEntry& entry) {
  in6_addr address{};
  std::copy(entry.address.begin(), entry.address.end(), address.s6_addr);
  return IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_LOOPBACK(&address);
}

}  // namespace

std::vector<Ipv4AdapterAddress> ipv4_adapter_addresses_from(const std::vector<AdapterAddressEntry>& raw) {
  std::vector<Ipv4AdapterAddress> list;
  for (const AdapterAddressEntry& entry : raw) {
    if (!entry.up || entry.family != AF_INET) continue;
    const std::string text = address_text(entry);
    if (text.empty() || !is_usable_ipv4(text)) continue;
    // Prefixes 16 and 30 are kept; 8 or 32 becomes 24.
    const bool in_range = entry.prefix_length >= 16 && entry.prefix_length <= 30;
    list.push_back({text, in_range ? entry.prefix_length : kDefaultPrefix});
  }
  return list;
}

std::vector<Ipv6InterfaceAddress> ipv6_interfaces_from(const std::vector<AdapterAddressEntry>& raw) {
  std::vector<Ipv6InterfaceAddress> list;
  for (const AdapterAddressEntry& entry : raw) {
    // Index 0 names no interface, so such an entry could not be used as a scope.
    if (!entry.up || entry.family != AF_INET6 || entry.ifindex == 0) continue;
    if (is_unspecified_or_loopback_v6(entry)) continue;
    const std::string text = address_text(entry);
    if (text.empty()) continue;
    const auto index = static_cast<int32_t>(entry.ifindex);
    list.push_back({text, index, "ifindex=" + std::to_string(entry.ifindex)});
  }
  // Sorting by index, then by address text, puts equal entries side by side, which std::unique
  // needs. The order is textual: "fe80::10" comes before "fe80::9".
  const auto key = [](const Ipv6InterfaceAddress& a) { return std::tie(a.ifindex, a.address); };
  std::sort(list.begin(), list.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  list.erase(std::unique(list.begin(), list.end(), [&](const auto& a, const auto& b) { return key(a) == key(b); }),
             list.end());
  return list;
}

std::vector<Ipv4AdapterAddress> list_ipv4_adapter_addresses() {
  return ipv4_adapter_addresses_from(read_adapter_addresses());
}

std::vector<Ipv6InterfaceAddress> list_ipv6_interfaces() { return ipv6_interfaces_from(read_adapter_addresses()); }
