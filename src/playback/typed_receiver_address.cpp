/*
 * Splits typed text into address and port, and builds a receiver record from the pair. Port 0
 * means "none given" between the two steps, so a typed 0 is rejected and the record builder fills
 * in the default. The address itself is not checked to be an IP.
 */
#include "playback/typed_receiver_address.h"

#include <algorithm>
#include <charconv>

#include "core/text.h"

namespace {

constexpr uint16_t kDefaultReceiverPort = 7000;

std::optional<uint16_t> parse_port(const std::string& text) {
  // Five digits at most keep the value to 99999, so from_chars cannot overflow and its result
  // needs no check; signs and spaces fail the digit test.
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

}  // namespace

std::optional<TypedReceiverAddress> parse_typed_receiver_address(const std::string& text) {
  const std::string trimmed = trim_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.front() == '[') {
    const size_t close = trimmed.find(']');
    // close == 1 is "[]", an address with nothing in it.
    if (close == std::string::npos || close == 1) return std::nullopt;
    // For "[fe80::1]:7000" close is 8, so the address is the 7 characters from index 1 and the
    // rest is ":7000".
    TypedReceiverAddress typed{trimmed.substr(1, close - 1), 0};
    const std::string rest = trimmed.substr(close + 1);
    if (rest.empty()) return typed;
    if (rest.front() != ':') return std::nullopt;
    const std::optional<uint16_t> port = parse_port(rest.substr(1));
    if (!port) return std::nullopt;
    typed.port = *port;
    return typed;
  }
  const size_t colon = trimmed.find(':');
  if (colon == std::string::npos || trimmed.find(':', colon + 1) != std::string::npos) {
    // No colon, or an IPv6 address without brackets: the whole text is the address.
    return TypedReceiverAddress{trimmed, 0};
  }
  const std::optional<uint16_t> port = parse_port(trimmed.substr(colon + 1));
  if (!port || colon == 0) return std::nullopt;
  return TypedReceiverAddress{trimmed.substr(0, colon), *port};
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
