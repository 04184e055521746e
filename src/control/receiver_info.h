#pragma once
// GET /info right after the connect, and the reading of its property list.
#include <cstdint>
#include <span>
#include <string>

#include "control/hkp_client.h"

// Texts as the receiver sent them, with control bytes escaped.
struct ReceiverInfo {
  std::string device_id;  // "AA:BB:CC:DD:EE:FF" or empty
  std::string model;
  std::string features;
  std::string source_version;
};

// Plain GET /info; true for a 2xx status (the body is then kept in
// info_body). Best effort: the caller pairs whatever this returns.
[[nodiscard]] bool request_info(HkpClient& client, std::string& transcript);
// True when the body names a device id; the other fields are filled either way.
[[nodiscard]] bool parse_info_response(std::span<const uint8_t> body, ReceiverInfo& info, std::string& error);
