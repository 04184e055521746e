/*
 * Runs a Python script that prints name and hex pairs, and turns its output into a map of test
 * datagrams. The map is loaded at the first call and kept, so references to it stay valid.
 */
#include "mdns_test_packets.h"

#include <sstream>

#include "support/test_support.h"

namespace {

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // Two digits make one byte; a single digit left at the end is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::map<std::string, std::vector<uint8_t>> load() {
  using namespace std::chrono_literals;
  const auto result =
      duv_test::run_child({DUV_PYTHON, std::string(DUV_SOURCE_DIR) + "/tests/peers/mdns_packets.py"}, 20000ms);
  std::map<std::string, std::vector<uint8_t>> packets;
  std::istringstream lines(result.stdout_text);
  std::string name;
  std::string hex;
  while (lines >> name >> hex) packets[name] = from_hex(hex);
  return packets;
}

}  // namespace

const std::map<std::string, std::vector<uint8_t>>& mdns_test_packets() {
  static const auto packets = load();
  return packets;
}
