#pragma once
// The response parser of the multicast DNS querier: checks one received
// datagram and folds its PTR, SRV, TXT, A and AAAA records into the browse
// state. Every refused packet or record is counted and named in one trace
// line; nothing is read past the datagram's end and nothing is thrown. A
// record that would grow the state past its bounds is refused and counted.
// Runs on the browse session's thread; the state belongs to that session.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/receiver_records.h"

struct MdnsInstanceEntry {
  DiscoveredService service;
  std::string srv_target;  // target host of the last SRV record
};

// Bounds of one session's state. A busy network stays far below them; a flood
// of crafted records (a 64 KB datagram holds thousands) stops at them, so the
// state of a session stays within a few megabytes whatever arrives.
inline constexpr size_t kMdnsMaxInstances = 256;
inline constexpr size_t kMdnsMaxHostNames = 256;
inline constexpr size_t kMdnsMaxAddressesPerHost = 16;
inline constexpr size_t kMdnsMaxTxtEntries = 64;

struct MdnsBrowseState {
  uint64_t malformed_drops = 0;
  uint64_t over_limit_drops = 0;  // records refused because a bound above was reached
  std::map<std::string, MdnsInstanceEntry> instances;                // by instance name
  std::map<std::string, std::vector<std::string>> host_addresses;  // arrival order, each address once
};

// family is "ipv4" or "ipv6"; scope_id is the sender's IPv6 zone (0 on IPv4).
void parse_mdns_response(MdnsBrowseState& state, std::span<const uint8_t> datagram, uint32_t scope_id,
                         std::string_view family);
