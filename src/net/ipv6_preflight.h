#pragma once
// The host IPv6 preflight: can this host create IPv6 sockets, bind [::]:0 and
// join ff02::fb on an up interface with an IPv6 unicast address. Runs on the
// caller's thread (playback worker, GTK thread, scan thread); keeps nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "net/adapter_lists.h"

struct Ipv6Readiness {
  bool winsock_or_socket_api_ready = false;
  bool tcp6_socket_ok = false;
  bool udp6_socket_ok = false;
  bool udp6_bind_any_ok = false;
  bool mdns_ff02fb_join_ok = false;
  uint64_t adapters_up = 0;
  uint64_t ipv6_unicast_addrs = 0;
  uint64_t ipv6_linklocal_addrs = 0;
  uint64_t ipv6_ula_or_global_addrs = 0;
  uint64_t ipv6_multicast_ifaces = 0;
  std::string first_iface;
  std::string first_linklocal;
  std::string first_ula_or_global;
  std::string error_detail;  // first failed step, or the summary; empty when ready
};

[[nodiscard]] Ipv6Readiness probe_host_ipv6_readiness();
[[nodiscard]] bool is_host_ipv6_ready(const Ipv6Readiness& readiness);
[[nodiscard]] std::string format_host_ipv6_preflight(const Ipv6Readiness& readiness, bool prefer_ipv6);
[[nodiscard]] std::string format_host_ipv6_prompt(const Ipv6Readiness& readiness, bool prefer_ipv6);

// The interface counts and first texts of the readiness record, from a list.
void count_ipv6_interfaces(Ipv6Readiness& readiness, const std::vector<Ipv6InterfaceAddress>& interfaces);
