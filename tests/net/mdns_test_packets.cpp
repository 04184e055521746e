/*
 * Runs the Python peer script as a child process, parses its standard output into a map from
 * packet name to bytes, and gives every caller that same map.
 */
#include "mdns_test_packets.h"

#include <sstream>

#include "support/test_support.h"

namespace {

std::map<std::string, std::vector<uint8_t>> load() {
  using namespace std::chrono_literals;
  const auto result =
      duv_test::run_child({DUV_PYTHON, std::string(DUV_SOURCE_DIR) + "/tests/peers/mdns_packets.py"}, 20000ms);
  std::map<std::string, std::vector<uint8_t>> packets;
  // Each packet is two whitespace-separated words, name then hex; a repeated name keeps its last
  // bytes.
  std::istringstream lines(result.stdout_text);
  std::string name;
  std::string hex;
  while (lines >> name >> hex) packets[name] = duv_test::bytes_from_hex(hex);
  return packets;
}

}  // namespace

const std::map<std::string, std::vector<uint8_t>>& mdns_test_packets() {
  static const auto packets = load();
  return packets;
}
