#pragma once
// The parser test packets written by the dnspython peer (tests/peers/mdns_packets.py),
// loaded once per test program.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

[[nodiscard]] const std::map<std::string, std::vector<uint8_t>>& mdns_test_packets();
