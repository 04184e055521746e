/*
 * Turns address texts into NetworkEndpoint records and turns records and socket addresses back
 * into text. Parsing rests on inet_pton, which takes neither brackets nor an IPv6 zone, so both
 * are cut off before an IPv6 test and the zone is kept apart as a number. Formatting runs the
 * other way: inet_ntop gives the bare address, and brackets, zone and port are added around it.
 * The functions share no state and can be called in any order.
 */
#include "net/endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>

namespace {

bool converts_ipv4(const std::string& text) {
  in_addr out{};
  return inet_pton(AF_INET, text.c_str(), &out) == 1;
}

bool converts_ipv6(const std::string& text, in6_addr* out) {
  in6_addr scratch{};
  return inet_pton(AF_INET6, text.c_str(), out != nullptr ? out : &scratch) == 1;
}

// The prefix fixes ten bits: the whole first byte and the top two bits of the second. So febf::
// still matches (0xbf & 0xc0 is 0x80), while fec0:: does not (0xc0).
bool is_fe80_slash10(const in6_addr& address) {
  return address.s6_addr[0] == 0xfe && (address.s6_addr[1] & 0xc0) == 0x80;
}

bool converts_link_local(const std::string& text) {
  in6_addr address{};
  return converts_ipv6(text, &address) && is_fe80_slash10(address);
}

std::string ipv6_text(const in6_addr& address) {
  // The longest IPv6 text takes 46 bytes with its end zero, so inet_ntop cannot run out of room
  // here.
  char buffer[65] = {};
  if (inet_ntop(AF_INET6, &address, buffer, sizeof(buffer)) == nullptr) return {};
  return buffer;
}

std::string ipv4_text(const in_addr& address) {
  char buffer[22] = {};
  if (inet_ntop(AF_INET, &address, buffer, sizeof(buffer)) == nullptr) return {};
  return buffer;
}

// Zone 0 means none, and a text that already has a "%" is kept, so no address gets two zones.
// "fe80::1" with zone 3 becomes "fe80::1%3".
std::string with_zone(std::string text, uint32_t zone) {
  if (zone != 0 && text.find('%') == std::string::npos) text += "%" + std::to_string(zone);
  return text;
}

}  // namespace

std::string strip_address_brackets(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[') {
    const size_t close = text.find(']');
    // What follows the closing bracket is dropped as well: "[::1]:7000" has its "]" at 4, so three
    // characters from 1 on give "::1". Without a closing bracket the text stays whole.
    if (close != std::string_view::npos) return std::string(text.substr(1, close - 1));
  }
  return std::string(text);
}

std::string strip_ipv6_scope(std::string_view text) {
  std::string stripped = strip_address_brackets(text);
  const size_t percent = stripped.find('%');
  if (percent != std::string::npos) stripped.resize(percent);
  return stripped;
}

// Brackets must be gone before the call, as a trailing "]" would count as part of the zone.
uint32_t parse_ipv6_scope_id(std::string_view text) {
  const size_t percent = text.find('%');
  if (percent == std::string_view::npos) return 0;
  const std::string_view zone = text.substr(percent + 1);
  // A zero byte inside the zone would end the C string early below, and the look-up would ask for
  // a shorter name than the text holds.
  if (zone.empty() || zone.find('\0') != std::string_view::npos) return 0;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(zone.data(), zone.data() + zone.size(), value);
  // The number must use up the whole zone: "3" gives 3, but "3com" stops at the "c" and is looked
  // up as a name, as is a number too large for 32 bits.
  if (error == std::errc() && end == zone.data() + zone.size()) return value;
  // A zone written as an interface name ("%eth0"), as the system's own address
  // texts write it, means that interface's index; a name no interface has is none.
  return if_nametoindex(std::string(zone).c_str());
}

std::string append_ipv6_scope(std::string_view address, uint32_t scope_id) {
  std::string text(address);
  // Brackets are not removed for this test, so a bracketed address fails it and comes back
  // unchanged.
  if (scope_id == 0 || text.find('%') != std::string::npos || !is_ipv6_link_local_address(text)) return text;
  return text + "%" + std::to_string(scope_id);
}

bool is_ipv4_literal(std::string_view text) { return converts_ipv4(std::string(text)); }

bool is_ipv6_literal(std::string_view text) { return converts_ipv6(strip_ipv6_scope(text), nullptr); }

bool is_ipv6_link_local(std::string_view text) { return converts_link_local(strip_ipv6_scope(text)); }

bool is_ipv6_link_local_address(std::string_view text) {
  return converts_link_local(std::string(text.substr(0, text.find('%'))));
}

bool is_usable_ipv4(std::string_view text) {
  // inet_pton takes just the form with four decimal parts, so "127.1" already fails as a literal
  // and the prefix tests can work on plain text.
  return is_ipv4_literal(text) && !text.starts_with("127.") && !text.starts_with("169.254.") && text != "0.0.0.0";
}

std::optional<NetworkEndpoint> make_endpoint(std::string_view address, uint16_t port, std::string_view host) {
  if (address.empty() || port == 0) return std::nullopt;
  const std::string text = strip_address_brackets(address);
  NetworkEndpoint endpoint;
  endpoint.host = std::string(host);
  endpoint.port = port;
  if (converts_ipv4(text)) {
    endpoint.family = kFamilyIpv4;
    endpoint.address = text;
    return endpoint;
  }
  if (!is_ipv6_literal(text)) return std::nullopt;
  endpoint.family = kFamilyIpv6;
  // The zone is read from the text that still carries it, then cut for the address: "fe80::1%3"
  // gives scope_id 3 and address "fe80::1". A zone that names no interface gives 0, and the
  // endpoint is still made.
  endpoint.scope_id = parse_ipv6_scope_id(text);
  endpoint.address = strip_ipv6_scope(text);
  return endpoint;
}

NetworkEndpoint endpoint_value_or(const std::optional<NetworkEndpoint>& endpoint, const NetworkEndpoint& fallback) {
  return endpoint.has_value() ? *endpoint : fallback;
}

std::string format_endpoint(const NetworkEndpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port);
  if (endpoint.family != kFamilyIpv6) return endpoint.address + ":" + port;
  // The brackets keep the port's colon apart from those of the address, as in "[fe80::1%3]:7000".
  return "[" + with_zone(endpoint.address, endpoint.scope_id) + "]:" + port;
}

std::string format_address_port(std::string_view address, uint16_t port) {
  const auto endpoint = make_endpoint(address, port, "");
  if (endpoint.has_value()) return format_endpoint(*endpoint);
  return std::string(address) + ":" + std::to_string(port);
}

std::string format_bind_any_address(int32_t family, uint16_t port) {
  return (family == kFamilyIpv6 ? "[::]:" : "0.0.0.0:") + std::to_string(port);
}

std::string format_local_bind(int32_t family, uint16_t port) {
  return "local=" + format_bind_any_address(family, port) +
         " local_family=" + (family == kFamilyIpv6 ? "ipv6" : "ipv4");
}

std::string format_sockaddr(const sockaddr* address, uint16_t* port) {
  // Cleared first, so that each early return leaves the caller 0 and not an old value.
  if (port != nullptr) *port = 0;
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (port != nullptr) *port = ntohs(v4->sin_port);
    return ipv4_text(v4->sin_addr);
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (port != nullptr) *port = ntohs(v6->sin6_port);
    return with_zone(ipv6_text(v6->sin6_addr), v6->sin6_scope_id);
  }
  return {};
}

std::string format_sockaddr_with_scope(const sockaddr* address) {
  if (address == nullptr) return "unknown";
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return ipv4_text(v4->sin_addr) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    // Unlike format_sockaddr, this writes the scope after the port and even when it is 0.
    return "[" + ipv6_text(v6->sin6_addr) + "]:" + std::to_string(ntohs(v6->sin6_port)) +
           "%scope=" + std::to_string(v6->sin6_scope_id);
  }
  return "unknown";
}

std::string format_ipv4_host_order(uint32_t address) {
  in_addr value{};
  value.s_addr = htonl(address);
  return ipv4_text(value);
}

std::string format_wsa_error(int32_t code) { return "WSA=" + std::to_string(code); }

namespace {
using NameReader = int (*)(int, sockaddr*, socklen_t*);

std::string socket_name_text(int sock, NameReader reader) {
  sockaddr_storage storage{};
  socklen_t length = 128;
  // getpeername fails on a socket that is not connected, so its peer reads "unknown" while its
  // local name can still be shown.
  if (sock < 0 || reader(sock, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return "unknown";
  return format_sockaddr_with_scope(reinterpret_cast<const sockaddr*>(&storage));
}
}  // namespace

std::string format_socket_names(int sock) {
  return "local=" + socket_name_text(sock, getsockname) + " peer=" + socket_name_text(sock, getpeername);
}
