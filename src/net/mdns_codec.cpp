/*
 * Writes multicast DNS queries and reads DNS names, which are labels with a length byte in front
 * and a zero byte at the end. decode_dns_name and decode_pointer call each other to follow
 * compression pointers, handing on a depth that bounds the recursion. Other helpers sort names by
 * the three receiver service types and cut out the part to display. Tracing goes to stderr when an
 * environment variable turns it on.
 */
#include "net/mdns_codec.h"

#include <cstdio>
#include <cstdlib>

#include "core/text.h"

namespace {

void put_u16(std::vector<uint8_t>& buffer, uint16_t value) {
  buffer.push_back(static_cast<uint8_t>(value >> 8));
  buffer.push_back(static_cast<uint8_t>(value & 0xff));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool decode_pointer(std::span<const uint8_t> packet, size_t& position, uint8_t first, std::string& name, int depth) {
  if (position >= packet.size()) return false;
  // The low six bits and the next byte form the offset from the packet's start: 0xc0 0x0c gives
  // 12, the first byte after the header.
  size_t target = static_cast<size_t>(first & 0x3f) * 256 + packet[position];
  ++position;
  std::string fetched;
  // Only the local target moves while the rest is read, so the caller goes on right after the two
  // pointer bytes. The raised depth is what ends a pointer that leads back to itself.
  if (!decode_dns_name(packet, target, fetched, depth + 1)) return false;
  if (!name.empty() && !fetched.empty()) name += '.';
  name += fetched;
  return name.size() <= kDnsMaxNameText;
}

}  // namespace

std::vector<uint8_t> build_mdns_query(const std::vector<MdnsQuestion>& questions, bool unicast_response) {
  // The id and the flags are both zero. After the question count, the resize fills the three other
  // counts with zeros.
  std::vector<uint8_t> packet(4, 0);
  put_u16(packet, static_cast<uint16_t>(questions.size()));
  packet.resize(kDnsHeaderSize, 0);
  for (const MdnsQuestion& question : questions) {
    append_dns_name(packet, question.name);
    put_u16(packet, question.type);
    // The top bit of the class asks for a unicast answer; with class IN this makes 0x8001, or
    // 0x0001 without it.
    packet.push_back(unicast_response ? 0x80 : 0x00);
    packet.push_back(0x01);
  }
  return packet;
}

void append_dns_name(std::vector<uint8_t>& buffer, std::string_view name) {
  size_t position = 0;
  while (position < name.size()) {
    const size_t dot = name.find('.', position);
    const size_t end = dot == std::string_view::npos ? name.size() : dot;
    // A label holds at most 63 bytes, since the top two bits of its length byte mark a pointer;
    // the rest of a longer one is dropped. "_tcp.local" becomes 4, "_tcp", 5, "local", 0.
    const size_t length = std::min<size_t>(end - position, 63);
    buffer.push_back(static_cast<uint8_t>(length));
    buffer.insert(buffer.end(), name.begin() + static_cast<std::ptrdiff_t>(position),
                  name.begin() + static_cast<std::ptrdiff_t>(position + length));
    if (dot == std::string_view::npos) break;
    position = dot + 1;
  }
  buffer.push_back(0);
}

bool decode_dns_name(std::span<const uint8_t> packet, size_t& position, std::string& out, int depth) {
  if (depth > kDnsMaxPointerDepth) return false;
  std::string name;
  size_t cursor = position;
  while (cursor < packet.size()) {
    const uint8_t length = packet[cursor++];
    if ((length & 0xc0) == 0xc0) {
      if (!decode_pointer(packet, cursor, length, name, depth)) return false;
      break;
    }
    if (length == 0) break;
    if ((length & 0xc0) != 0) return false;
    // The cursor is at most the packet size here, so the subtraction cannot wrap.
    if (length > packet.size() - cursor) return false;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(packet.data() + cursor), length);
    if (name.size() > kDnsMaxNameText) return false;
    cursor += length;
  }
  // Position and text are written on success alone; a failed call leaves both as they were.
  position = cursor;
  out = std::move(name);
  return true;
}

std::string service_type_fqdn(std::string_view name) {
  if (contains(name, "_raop._tcp")) return "_raop._tcp.local.";
  if (contains(name, "_airplay._tcp")) return "_airplay._tcp.local.";
  if (contains(name, "_companion-link._tcp")) return "_companion-link._tcp.local.";
  return {};
}

std::string service_kind(std::string_view name) {
  const std::string lower = to_lower_copy(name);
  if (contains(lower, "_raop._tcp")) return "raop";
  if (contains(lower, "_airplay._tcp")) return "airplay";
  if (contains(lower, "_companion-link._tcp")) return "companion";
  return "other";
}

std::string service_display_name(std::string_view instance) {
  std::string text(instance);
  for (const char* suffix : {"._airplay._tcp.local", "._raop._tcp.local", "._companion-link._tcp.local"}) {
    const size_t at = text.find(suffix);
    if (at != std::string::npos) text.resize(at);
  }
  const size_t at = text.find('@');
  if (at != std::string::npos) text.erase(0, at + 1);
  return text;
}

bool is_mdns_trace_enabled() {
  const char* value = std::getenv("ZEVADEZ_MDNS_TRACE");
  if (value == nullptr) return false;
  const std::string lower = to_lower_copy(value);
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on" || lower == "debug";
}

void mdns_trace(const std::string& text) {
  if (!is_mdns_trace_enabled()) return;
  std::fprintf(stderr, "zeVAdez WIP00008L_MDNS_SCAN: %s\n", text.c_str());
  std::fflush(stderr);
}
