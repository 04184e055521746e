#pragma once
// Byte-level pieces of the multicast DNS querier: the query packet, the DNS
// name encoder and decoder, the service-name text rules, and the trace line.
// Everything but mdns_trace is a pure function: no state, no lock, no log.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypePtr = 12;
inline constexpr uint16_t kDnsTypeTxt = 16;
inline constexpr uint16_t kDnsTypeAaaa = 28;
inline constexpr uint16_t kDnsTypeSrv = 33;
inline constexpr uint16_t kDnsClassIn = 1;
inline constexpr uint16_t kDnsClassTopBit = 0x8000;  // QU in questions, cache-flush in records
inline constexpr size_t kDnsHeaderSize = 12;
// Longest pointer chain followed, and longest decoded name text. The length
// bound keeps a packet of pointer chains from costing more than a few hundred
// bytes of copying per name; real names fit in 255 wire bytes.
inline constexpr int kDnsMaxPointerDepth = 12;
inline constexpr size_t kDnsMaxNameText = 1024;

struct MdnsQuestion {
  std::string name;  // dotted labels
  uint16_t type = 0;
};

[[nodiscard]] std::vector<uint8_t> build_mdns_query(const std::vector<MdnsQuestion>& questions, bool unicast_response);
// Appends the wire form: labels cut to 63 bytes, an empty label ends the name.
void append_dns_name(std::vector<uint8_t>& buffer, std::string_view name);
// Reads the name at position (compression pointers followed up to the depth
// bound). On success updates position and out; on failure changes neither.
[[nodiscard]] bool decode_dns_name(std::span<const uint8_t> packet, size_t& position, std::string& out, int depth);

// "_raop._tcp.local.", "_airplay._tcp.local.", "_companion-link._tcp.local." or "".
[[nodiscard]] std::string service_type_fqdn(std::string_view name);
// "raop", "airplay", "companion" or "other" (letter case ignored).
[[nodiscard]] std::string service_kind(std::string_view name);
// The instance name without its service suffix and without anything up to "@".
[[nodiscard]] std::string service_display_name(std::string_view instance);

// ZEVADEZ_MDNS_TRACE, read at every call: "1", "true", "yes", "on", "debug" in any case.
[[nodiscard]] bool is_mdns_trace_enabled();
// "zeVAdez WIP00008L_MDNS_SCAN: " + text on standard error while the switch is on.
void mdns_trace(const std::string& text);
