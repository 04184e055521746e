#include "net/typed_receiver_address.h"

#include <algorithm>
#include <charconv>

#include "core/text.h"
#include "net/endpoint.h"
#include "net/receiver_merge.h"

namespace {

constexpr uint16_t kDefaultReceiverPort = 7000;
constexpr size_t kMaxHostNameLength = 253;
constexpr size_t kMaxHostLabelLength = 63;

std::optional<uint16_t> parse_port(const std::string& text) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool is_label_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Letters, digits and inner hyphens in dot-separated labels; one trailing dot allowed.
bool is_host_name(const std::string& text) {
  std::string name = text;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > kMaxHostNameLength) return false;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t dot = std::min(name.find('.', start), name.size());
    const std::string label = name.substr(start, dot - start);
    if (label.empty() || label.size() > kMaxHostLabelLength || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), is_label_character)) {
      return false;
    }
    start = dot + 1;
  }
  return true;
}

std::optional<TypedReceiverAddress> address_or_name(const std::string& text, uint16_t port) {
  if (is_ipv4_literal(text) || is_ipv6_literal(text)) return TypedReceiverAddress{text, port, false};
  // A dotted text of digits only is a mistyped IPv4 address, never a name.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    return std::nullopt;
  }
  if (is_host_name(text)) return TypedReceiverAddress{text, port, true};
  return std::nullopt;
}

}  // namespace

bool receiver_text_was_typed(const std::string& text) { return !trim_whitespace(text).empty(); }

std::optional<TypedReceiverAddress> parse_typed_receiver_address(const std::string& text) {
  const std::string trimmed = trim_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.front() == '[') {
    const size_t close = trimmed.find(']');
    if (close == std::string::npos || close == 1) return std::nullopt;
    TypedReceiverAddress typed{trimmed.substr(1, close - 1), 0, false};
    if (!is_ipv6_literal(typed.address)) return std::nullopt;
    const std::string rest = trimmed.substr(close + 1);
    if (rest.empty()) return typed;
    if (rest.front() != ':') return std::nullopt;
    const std::optional<uint16_t> port = parse_port(rest.substr(1));
    if (!port) return std::nullopt;
    typed.port = *port;
    return typed;
  }
  const size_t colon = trimmed.find(':');
  if (colon == std::string::npos) return address_or_name(trimmed, 0);
  if (trimmed.find(':', colon + 1) != std::string::npos) {
    // An IPv6 address without brackets: the whole text is the address.
    if (!is_ipv6_literal(trimmed)) return std::nullopt;
    return TypedReceiverAddress{trimmed, 0, false};
  }
  const std::optional<uint16_t> port = parse_port(trimmed.substr(colon + 1));
  if (!port || colon == 0) return std::nullopt;
  return address_or_name(trimmed.substr(0, colon), *port);
}

ReceiverRecord make_manual_receiver_record(const TypedReceiverAddress& typed) {
  const uint16_t port = typed.port == 0 ? kDefaultReceiverPort : typed.port;
  ReceiverRecord record;
  record.name = "Manual IP Sonto/HomePod";
  record.raop_instance = "MANUAL@" + typed.address + "._raop._tcp.local.";
  record.raop_id = "MANUAL";
  record.host = typed.address;
  record.addrs = {typed.address};
  record.airplay_port = port;
  record.raop_port = port;
  record.txt["tp"] = "UDP";
  return record;
}

ReceiverRecord receiver_for_typed_address(const std::vector<ReceiverRecord>& listed, const TypedReceiverAddress& typed,
                                          bool prefer_ipv6) {
  const uint16_t port = typed.port == 0 ? kDefaultReceiverPort : typed.port;
  const auto same = std::find_if(listed.begin(), listed.end(), [&](const ReceiverRecord& r) {
    const uint16_t listed_port = r.raop_port == 0 ? kDefaultReceiverPort : r.raop_port;
    return listed_port == port && std::find(r.addrs.begin(), r.addrs.end(), typed.address) != r.addrs.end();
  });
  if (same == listed.end()) return make_manual_receiver_record(typed);
  // Only this address of the record: another of its addresses would be another endpoint.
  ReceiverRecord record = *same;
  record.addrs = {typed.address};
  // Except the one step the connect may take: from a preferred IPv6 endpoint
  // that fails to the receiver's IPv4 address, which a receiver that refuses
  // IPv6 is reached by. Kept only when the typed IPv6 address stays the one
  // tried first, and never a second address of the typed one's family.
  const std::optional<std::string> ipv4 = first_ipv4_address(*same);
  if (prefer_ipv6 && ipv4 && first_ipv6_address(record) == typed.address) record.addrs.push_back(*ipv4);
  return record;
}
