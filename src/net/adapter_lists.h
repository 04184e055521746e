#pragma once
// The two interface lists of discovery: usable IPv4 addresses with their
// prefix lengths, and IPv6 unicast addresses with their interface index.
// Any thread; no lock; read afresh at every call.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/adapter_list.h"

struct Ipv4AdapterAddress {
  std::string address;        // dotted
  uint8_t prefix_length = 0;  // 16..30 (anything else reads as 24)
};

struct Ipv6InterfaceAddress {
  std::string address;  // without zone
  int32_t ifindex = 0;
  std::string label;    // "ifindex=" + index
};

[[nodiscard]] std::vector<Ipv4AdapterAddress> list_ipv4_adapter_addresses();
[[nodiscard]] std::vector<Ipv6InterfaceAddress> list_ipv6_interfaces();

// The rules behind the two lists, over a given raw adapter list.
[[nodiscard]] std::vector<Ipv4AdapterAddress> ipv4_adapter_addresses_from(const std::vector<AdapterAddressEntry>& raw);
[[nodiscard]] std::vector<Ipv6InterfaceAddress> ipv6_interfaces_from(const std::vector<AdapterAddressEntry>& raw);
