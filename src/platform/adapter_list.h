#pragma once
// The host's interface address list (what an adapter query reports), raw:
// one entry per unicast address of every interface. Callers apply their own
// rules. Any thread; no state.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct AdapterAddressEntry {
  std::string interface_name;
  uint32_t ifindex = 0;              // 0 when the index is unknown
  bool up = false;                   // administratively up and running
  int family = 0;                    // AF_INET or AF_INET6
  std::array<uint8_t, 16> address{};  // network byte order; IPv4 uses the first four
  uint8_t prefix_length = 0;         // on-link prefix length from the netmask
};

// Every IPv4 and IPv6 address of the host's interfaces, in the system's order;
// empty when the list cannot be read.
[[nodiscard]] std::vector<AdapterAddressEntry> read_adapter_addresses();
