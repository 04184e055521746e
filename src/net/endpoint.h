#pragma once
// One way to name a network peer: the NetworkEndpoint record, its constructor
// from an address text, the address-text tests, and every text form the
// program writes for addresses and sockets. No state of their own, no lock,
// never throw; a bad address gives an absent endpoint, an empty text or "unknown".
// Only a zone written as an interface name asks the system (for its index).
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct NetworkEndpoint {
  int32_t family = 0;     // 0 IPv4, 1 IPv6; anything but 1 counts as IPv4
  std::string address;    // numeric only: no brackets, no "%" zone
  std::string host;       // the caller's host name, carried along, never parsed
  uint16_t port = 0;      // host order; never 0 from make_endpoint
  uint32_t scope_id = 0;  // IPv6 zone (interface index), 0 when none or naming no interface
};

inline constexpr int32_t kFamilyIpv4 = 0;
inline constexpr int32_t kFamilyIpv6 = 1;

// Absent for an empty address, port 0, or a text that is no numeric address
// (host names are never resolved here).
[[nodiscard]] std::optional<NetworkEndpoint> make_endpoint(std::string_view address, uint16_t port,
                                                           std::string_view host);
// The endpoint when present, else the fallback.
[[nodiscard]] NetworkEndpoint endpoint_value_or(const std::optional<NetworkEndpoint>& endpoint,
                                                const NetworkEndpoint& fallback);

[[nodiscard]] std::string strip_address_brackets(std::string_view text);
[[nodiscard]] std::string strip_ipv6_scope(std::string_view text);
// The zone after the first "%": a decimal index, or an interface name turned
// into its index; 0 when there is none, or it is neither.
[[nodiscard]] uint32_t parse_ipv6_scope_id(std::string_view text);
// Appends "%zone" only to a link-local address that has no zone yet.
[[nodiscard]] std::string append_ipv6_scope(std::string_view address, uint32_t scope_id);

[[nodiscard]] bool is_ipv4_literal(std::string_view text);
[[nodiscard]] bool is_ipv6_literal(std::string_view text);
[[nodiscard]] bool is_ipv6_link_local(std::string_view text);
// As is_ipv6_link_local, but brackets are not removed (only the zone is cut).
[[nodiscard]] bool is_ipv6_link_local_address(std::string_view text);
// An IPv4 literal that is not loopback (127.), link-local (169.254.) or 0.0.0.0.
[[nodiscard]] bool is_usable_ipv4(std::string_view text);

[[nodiscard]] std::string format_endpoint(const NetworkEndpoint& endpoint);
[[nodiscard]] std::string format_address_port(std::string_view address, uint16_t port);
[[nodiscard]] std::string format_bind_any_address(int32_t family, uint16_t port);
[[nodiscard]] std::string format_local_bind(int32_t family, uint16_t port);
// Address text of an IPv4/IPv6 socket address (IPv6 with "%zone" when scoped);
// the port goes to *port when given. Other families: empty text, port 0.
[[nodiscard]] std::string format_sockaddr(const sockaddr* address, uint16_t* port);
// "a.b.c.d:port", "[addr]:port%scope=N", or "unknown".
[[nodiscard]] std::string format_sockaddr_with_scope(const sockaddr* address);
[[nodiscard]] std::string format_ipv4_host_order(uint32_t address);
[[nodiscard]] std::string format_wsa_error(int32_t code);
// "local=L peer=P" of a socket, each "unknown" when the socket has no such name.
[[nodiscard]] std::string format_socket_names(int sock);
