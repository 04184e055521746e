#pragma once
// The response parser of the multicast DNS querier: checks one received
// datagram and folds its PTR, SRV, TXT, A and AAAA records into the browse
// state. Every refused packet or record is counted and named in one trace
// line; nothing is read past the datagram's end and nothing is thrown.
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

struct MdnsBrowseState {
  uint64_t malformed_drops = 0;
  std::map<std::string, MdnsInstanceEntry> instances;                // by instance name
  std::map<std::string, std::vector<std::string>> host_addresses;  // arrival order, repeats kept
};

// family is "ipv4" or "ipv6"; scope_id is the sender's IPv6 zone (0 on IPv4).
void parse_mdns_response(MdnsBrowseState& state, std::span<const uint8_t> datagram, uint32_t scope_id,
                         std::string_view family);
