/*
 * Finds out what IPv6 can do on this host by trying it: it opens TCP and UDP sockets, binds one
 * and joins the multicast DNS group, closing each socket again. probe_host_ipv6_readiness passes
 * one Ipv6Readiness record through the interface count and then the probes, and each step writes
 * its own flags. is_host_ipv6_ready judges the finished record, and the two formatters turn it
 * into a log line and a message. The order of the steps decides which failure the record reports.
 */
#include "net/ipv6_preflight.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/text.h"
#include "net/endpoint.h"
#include "platform/socket_api.h"
#include "platform/socket_errors.h"

namespace {

// The first failure stays: if the TCP and the UDP socket both fail, error_detail keeps the TCP
// text.
void note_failure(Ipv6Readiness& r, const std::string& text) {
  if (r.error_detail.empty()) r.error_detail = text;
}

// Reads the last socket error, so it must run before another socket call can replace that error.
std::string wsa_text() { return "WSA=" + std::to_string(last_socket_error()); }

void probe_tcp6(Ipv6Readiness& r) {
  const int sock = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  r.tcp6_socket_ok = sock >= 0;
  if (sock >= 0) {
    close_socket(sock);
  } else {
    note_failure(r, "AF_INET6 TCP socket failed " + wsa_text());
  }
}

void probe_join(Ipv6Readiness& r, int sock, const std::vector<Ipv6InterfaceAddress>& interfaces) {
  // With no interface to join on, the join flag keeps its false and the host counts as not ready.
  if (interfaces.empty()) {
    note_failure(r, "no up IPv6 multicast-capable interface with unicast address");
    return;
  }
  ipv6_mreq request{};
  inet_pton(AF_INET6, "ff02::fb", &request.ipv6mr_multiaddr);
  // An ff02:: group belongs to one link, so the join has to name an interface. The first of the
  // list is the one tried, and the flag speaks for that one alone.
  request.ipv6mr_interface = static_cast<unsigned>(interfaces.front().ifindex);
  r.mdns_ff02fb_join_ok = setsockopt(sock, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof(request)) == 0;
  // The join was just a test, so the group is left again at once.
  if (r.mdns_ff02fb_join_ok) {
    (void)setsockopt(sock, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &request, sizeof(request));
  } else {
    note_failure(r, "IPV6_JOIN_GROUP FF02::FB failed " + wsa_text() +
                        " ifindex=" + std::to_string(static_cast<uint32_t>(request.ipv6mr_interface)));
  }
}

void probe_udp6(Ipv6Readiness& r, const std::vector<Ipv6InterfaceAddress>& interfaces) {
  const int sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  r.udp6_socket_ok = sock >= 0;
  if (sock < 0) return note_failure(r, "AF_INET6 UDP socket failed " + wsa_text());
  // IPV6_V6ONLY keeps the socket off IPv4, so that the bind tests IPv6 alone. It has to be set
  // before the bind.
  const int on = 1;
  (void)setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  // The zeroed address means [::] with port 0: the system picks a free port, so a port in use
  // elsewhere cannot fail the test.
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  r.udp6_bind_any_ok = bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0;
  if (!r.udp6_bind_any_ok) note_failure(r, "AF_INET6 UDP bind(::,0) failed " + wsa_text());
  // Joining a group needs no bound port, so it is tried even after a failed bind and its flag
  // shows its own result.
  probe_join(r, sock, interfaces);
  close_socket(sock);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// Expects a fresh record, because the address counts are added to what is there while the two
// interface counts are overwritten. Each entry counts as one interface and one address: three
// entries, one of them in fe80::/10, give adapters_up 3, link-local 1 and ULA or global 2.
void count_ipv6_interfaces(Ipv6Readiness& r, const std::vector<Ipv6InterfaceAddress>& interfaces) {
  r.adapters_up = interfaces.size();
  r.ipv6_multicast_ifaces = interfaces.size();
  for (const Ipv6InterfaceAddress& entry : interfaces) {
    ++r.ipv6_unicast_addrs;
    if (r.first_iface.empty()) r.first_iface = entry.label;
    const std::string scoped = entry.address + "%" + std::to_string(static_cast<uint32_t>(entry.ifindex));
    // Whatever is not link-local lands in the other group. The first text of each group carries
    // its zone, for example "fe80::1%2".
    if (is_ipv6_link_local_address(entry.address)) {
      ++r.ipv6_linklocal_addrs;
      if (r.first_linklocal.empty()) r.first_linklocal = scoped;
    } else {
      ++r.ipv6_ula_or_global_addrs;
      if (r.first_ula_or_global.empty()) r.first_ula_or_global = scoped;
    }
  }
}

Ipv6Readiness probe_host_ipv6_readiness() {
  Ipv6Readiness r;
  r.winsock_or_socket_api_ready = true;  // the POSIX socket API needs no start-up
  const std::vector<Ipv6InterfaceAddress> interfaces = list_ipv6_interfaces();
  count_ipv6_interfaces(r, interfaces);
  probe_tcp6(r);
  probe_udp6(r, interfaces);
  // A step's own text goes before this summary, which fills the gap so that a record that is not
  // ready has a reason.
  if (r.error_detail.empty() && !is_host_ipv6_ready(r)) {
    r.error_detail = "host lacks complete IPv6 socket/multicast readiness for preferred IPv6 AirPlay path";
  }
  return r;
}

// Link-local addresses count as unicast here, so a host with nothing but fe80:: addresses can be
// ready. A single false flag or zero count is enough to fail.
bool is_host_ipv6_ready(const Ipv6Readiness& r) {
  return r.winsock_or_socket_api_ready && r.tcp6_socket_ok && r.udp6_socket_ok && r.udp6_bind_any_ok &&
         r.mdns_ff02fb_join_ok && r.ipv6_multicast_ifaces > 0 && r.ipv6_unicast_addrs > 0;
}

// Readiness is worked out from the record again while writing, so the line cannot disagree with
// the flags it lists.
std::string format_host_ipv6_preflight(const Ipv6Readiness& r, bool prefer_ipv6) {
  std::string line = std::string("zeVAdez HOST_IPV6_PREFLIGHT: user_prefer_ipv6=") + bool_text(prefer_ipv6) +
                     " winsock_or_socket_api_ready=" + bool_text(r.winsock_or_socket_api_ready) +
                     " tcp6_socket_ok=" + bool_text(r.tcp6_socket_ok) + " udp6_socket_ok=" + bool_text(r.udp6_socket_ok) +
                     " udp6_bind_any_ok=" + bool_text(r.udp6_bind_any_ok) +
                     " mdns_ff02fb_join_ok=" + bool_text(r.mdns_ff02fb_join_ok) +
                     " adapters_up=" + std::to_string(r.adapters_up) +
                     " ipv6_unicast_addrs=" + std::to_string(r.ipv6_unicast_addrs) +
                     " ipv6_linklocal_addrs=" + std::to_string(r.ipv6_linklocal_addrs) +
                     " ipv6_ula_or_global_addrs=" + std::to_string(r.ipv6_ula_or_global_addrs) +
                     " ipv6_multicast_ifaces=" + std::to_string(r.ipv6_multicast_ifaces) +
                     " ready_for_ipv6_preference=" + bool_text(is_host_ipv6_ready(r)) +
                     " first_iface=" + quoted(r.first_iface) + " first_linklocal=" + quoted(r.first_linklocal) +
                     " first_ula_or_global=" + quoted(r.first_ula_or_global);
  if (!r.error_detail.empty()) line += " error_detail=" + quoted(r.error_detail);
  return line;
}

std::string format_host_ipv6_prompt(const Ipv6Readiness& r, bool prefer_ipv6) {
  const std::string head = "zeVAdez HOST_IPV6_PROMPT: ";
  const bool ready = is_host_ipv6_ready(r);
  // The preference is tested before readiness, so with it off a failing host still gets this text,
  // with host_ipv6_ready showing the failure.
  if (!prefer_ipv6) {
    return head + "IPv6 preference is OFF; IPv4 remains preferred. host_ipv6_ready=" + bool_text(ready) +
           " ipv6_multicast_ifaces=" + std::to_string(r.ipv6_multicast_ifaces) +
           " ipv6_linklocal_addrs=" + std::to_string(r.ipv6_linklocal_addrs);
  }
  if (ready) {
    return head +
           "IPv6 preference is ON and Windows/host IPv6 preflight PASS. The app may select a scoped IPv6 RAOP "
           "endpoint if Bonjour provides one. first_iface=" +
           quoted(r.first_iface) + " first_linklocal=" + quoted(r.first_linklocal);
  }
  std::string line = head +
                     "IPv6 preference is ON but host IPv6 preflight FAIL; this playback will fall back to IPv4 before "
                     "HKP/SETUP. tcp6_socket_ok=" +
                     bool_text(r.tcp6_socket_ok) + " udp6_socket_ok=" + bool_text(r.udp6_socket_ok) +
                     " udp6_bind_any_ok=" + bool_text(r.udp6_bind_any_ok) +
                     " mdns_ff02fb_join_ok=" + bool_text(r.mdns_ff02fb_join_ok) +
                     " ipv6_multicast_ifaces=" + std::to_string(r.ipv6_multicast_ifaces) +
                     " ipv6_unicast_addrs=" + std::to_string(r.ipv6_unicast_addrs);
  if (!r.error_detail.empty()) line += " reason=" + quoted(r.error_detail);
  return line;
}
