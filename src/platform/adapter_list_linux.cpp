/*
 * Walks the system's interface list once and turns each item with an IPv4 or IPv6 address into an
 * entry that owns its data. The address is decoded first and decides whether the item is kept;
 * name, index, state and prefix length are filled in after that. Nothing is kept between calls.
 */
#include "platform/adapter_list.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cstring>

namespace {

uint8_t count_prefix(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    size = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < size; ++i) bits += std::popcount(bytes[i]);
  return static_cast<uint8_t>(bits);
}

bool fill_address(const sockaddr* address, AdapterAddressEntry& entry) {
  if (address == nullptr) return false;
  entry.family = address->sa_family;
  if (address->sa_family == AF_INET) {
    std::memcpy(entry.address.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    return true;
  }
  if (address->sa_family == AF_INET6) {
    std::memcpy(entry.address.data(), reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr, 16);
    return true;
  }
  return false;
}

}  // namespace

std::vector<AdapterAddressEntry> read_adapter_addresses() {
  std::vector<AdapterAddressEntry> entries;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return entries;
  for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    AdapterAddressEntry entry;
    if (!fill_address(item->ifa_addr, entry)) continue;
    entry.interface_name = item->ifa_name != nullptr ? item->ifa_name : "";
    // if_nametoindex returns 0 on failure, which is also the entry's value for an unknown index.
    entry.ifindex = if_nametoindex(entry.interface_name.c_str());
    entry.up = (item->ifa_flags & IFF_UP) != 0 && (item->ifa_flags & IFF_RUNNING) != 0;
    entry.prefix_length = count_prefix(item->ifa_netmask);
    entries.push_back(entry);
  }
  freeifaddrs(list);
  return entries;
}
