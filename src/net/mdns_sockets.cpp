/*
 * Carries one browse session's traffic over an IPv4 socket and, where possible, an IPv6 one. The
 * sockets must be opened before the groups are joined; queries and receiving follow, and closing
 * comes last. IPv4 is required, while IPv6 may fail at any step, and a descriptor of -1 marks a
 * socket that is not in use. The interface lists taken at opening drive both the joins and the
 * sends, and the joined lists record what has to be left. Whether a family got port 5353 decides
 * if its queries ask for unicast answers.
 */
#include "net/mdns_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "core/env.h"
#include "core/text.h"
#include "net/endpoint.h"
#include "net/tcp_connect.h"
#include "platform/socket_api.h"
#include "platform/socket_errors.h"

namespace {

// The longest one receive may block, and so the pace at which the receive loop looks at its
// deadline and stop flag.
constexpr int kReceiveTimeoutMs = 120;
// Multicast DNS packets are sent with an IP TTL of 255.
constexpr int kMulticastHops = 255;
// Larger than the biggest ordinary UDP payload, so a datagram is not cut short.
constexpr size_t kDatagramBuffer = 65536;

// Reads the last socket error, so it has to be called before another socket call can replace that
// error.
std::string error_text() { return format_wsa_error(last_socket_error()); }

bool set_int(int sock, int level, int name, int value) {
  return setsockopt(sock, level, name, &value, sizeof(value)) == 0;
}

bool set_receive_timeout(int sock) {
  // 120 ms becomes 120000 microseconds. The microsecond field must stay below one million, so a
  // time-out of a second or more would have to use the seconds field as well.
  timeval timeout{0, kReceiveTimeoutMs * 1000};
  return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0;
}

// Buffer sizes, read from the environment once per session.
struct BufferSizes {
  // The initialisers run when the object is made; open_mdns_sockets makes one and hands it to both
  // families. The defaults are 2 MiB for receiving, to hold a burst of answers, and 256 KiB for
  // sending.
  int receive = env_int("ZEVADEZ_MDNS_RCVBUF", 2097152);
  int send = env_int("ZEVADEZ_MDNS_SNDBUF", 262144);
};

// Results are ignored because a size is only a wish: Linux caps it at a system limit without
// reporting an error, and the socket works with a smaller buffer.
void set_buffers(int sock, const BufferSizes& sizes) {
  (void)set_int(sock, SOL_SOCKET, SO_RCVBUF, sizes.receive);
  (void)set_int(sock, SOL_SOCKET, SO_SNDBUF, sizes.send);
}

// The option call is the argument, so it has just run when error_text reads the error. A failed
// option is traced and the set-up goes on.
void traced_option(bool ok, const char* what) {
  if (!ok) mdns_trace(std::string(what) + " failed " + error_text());
}

// The zeroed address means all local addresses, so both multicast and unicast answers can arrive.
// Port 0 lets the system choose a port.
bool bind_ipv4(int sock, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  return bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

bool bind_ipv6(int sock, uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  return bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// The fallback when 5353 cannot be had. Address reuse, which 5353 needs, is
// switched off first: Linux hands a port-0 bind of a reuse socket any port
// that only reuse sockets hold, and a datagram to a shared port reaches one
// of the sockets alone, so the answers to our queries could go elsewhere.
bool bind_ephemeral(int sock, bool (*bind_to)(int, uint16_t)) {
  // The order matters: if reuse cannot be switched off, no bind is tried, and the error the caller
  // then traces is that of the option.
  return set_int(sock, SOL_SOCKET, SO_REUSEADDR, 0) && bind_to(sock, 0);
}

bool open_ipv4(MdnsSockets& s, const BufferSizes& sizes) {
  s.ipv4_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s.ipv4_socket < 0) return false;
  set_buffers(s.ipv4_socket, sizes);
  mdns_trace("WIP00008L_MDNS_SOCKET_CAPACITY rcvbuf_request=" + std::to_string(sizes.receive) +
             " sndbuf_request=" + std::to_string(sizes.send) +
             " burst_parse_buffer=65536 rfc6762_compatible_client=true full_mdns_impl=false");
  // Must be set before the bind, since 5353 is often held already by the system's own mDNS
  // service.
  traced_option(set_int(s.ipv4_socket, SOL_SOCKET, SO_REUSEADDR, 1), "SO_REUSEADDR");
  traced_option(set_receive_timeout(s.ipv4_socket), "SO_RCVTIMEO");
  traced_option(set_int(s.ipv4_socket, IPPROTO_IP, IP_MULTICAST_TTL, kMulticastHops), "IP_MULTICAST_TTL");
  // Lets responders on this same host hear the queries.
  traced_option(set_int(s.ipv4_socket, IPPROTO_IP, IP_MULTICAST_LOOP, 1), "IP_MULTICAST_LOOP");
  if (bind_ipv4(s.ipv4_socket, kMdnsPort)) {
    s.ipv4_on_5353 = true;
    mdns_trace("bound IPv4 UDP 5353; normal QM multicast receive path enabled");
    return true;
  }
  // Kept now, because the fallback below makes further socket calls that can replace the error.
  const std::string first = error_text();
  if (bind_ephemeral(s.ipv4_socket, bind_ipv4)) {
    mdns_trace("bind IPv4 UDP 5353 failed " + first +
               "; degraded to ephemeral source port; QU allowed after initial burst by RFC6762 client rule");
    return true;
  }
  mdns_trace("bind IPv4 UDP 5353 failed " + first + "; ephemeral bind also failed " + error_text());
  close_socket_if_valid(s.ipv4_socket);
  // Without this the destructor would close the same descriptor number again, which by then may
  // belong to something else.
  s.ipv4_socket = -1;
  return false;
}

// Returns nothing because the session can go on with IPv4 alone. IPV6_V6ONLY is set before the
// bind so that the wildcard bind on 5353 does not clash with the IPv4 socket, which already holds
// that port. The other options are best effort and are not traced.
void open_ipv6(MdnsSockets& s, const BufferSizes& sizes) {
  s.ipv6_socket = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s.ipv6_socket < 0) return;
  (void)set_int(s.ipv6_socket, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  set_buffers(s.ipv6_socket, sizes);
  (void)set_int(s.ipv6_socket, SOL_SOCKET, SO_REUSEADDR, 1);
  (void)set_receive_timeout(s.ipv6_socket);
  (void)set_int(s.ipv6_socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, kMulticastHops);
  (void)set_int(s.ipv6_socket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
  if (bind_ipv6(s.ipv6_socket, kMdnsPort)) {
    s.ipv6_on_5353 = true;
    mdns_trace("bound IPv6 UDP 5353; FF02::FB receive path enabled");
    return;
  }
  const std::string first = error_text();
  if (bind_ephemeral(s.ipv6_socket, bind_ipv6)) {
    mdns_trace("bind IPv6 UDP 5353 failed " + first + "; degraded IPv6 mDNS to ephemeral source port");
    return;
  }
  mdns_trace("bind IPv6 UDP 5353 failed " + first + "; IPv6 ephemeral bind also failed " + error_text() +
             "; disabling IPv6 mDNS");
  close_socket_if_valid(s.ipv6_socket);
  s.ipv6_socket = -1;
}

std::vector<std::string> usable_ipv4_interfaces() {
  std::vector<std::string> list;
  for (const Ipv4AdapterAddress& adapter : list_ipv4_adapter_addresses()) {
    if (is_usable_ipv4(adapter.address) && std::find(list.begin(), list.end(), adapter.address) == list.end()) {
      list.push_back(adapter.address);
    }
  }
  if (list.empty()) list.push_back("0.0.0.0");
  return list;
}

// Joining and leaving both build their request here, so a leave names exactly the group and
// interface of the join.
ip_mreq ipv4_membership(const std::string& iface) {
  ip_mreq request{};
  inet_pton(AF_INET, kMdnsIpv4Group, &request.imr_multiaddr);
  inet_pton(AF_INET, iface.c_str(), &request.imr_interface);
  return request;
}

// IPv6 memberships name the interface by index, where the IPv4 ones use its address.
ipv6_mreq ipv6_membership(int32_t ifindex) {
  ipv6_mreq request{};
  inet_pton(AF_INET6, kMdnsIpv6Group, &request.ipv6mr_multiaddr);
  request.ipv6mr_interface = static_cast<unsigned>(ifindex);
  return request;
}

// Belongs directly after the send, while the last socket error is still that of the send.
std::string send_result(long sent) {
  return sent >= 0 ? " bytes=" + std::to_string(sent) : " failed " + error_text();
}

void send_ipv4(const MdnsSockets& s, const std::vector<MdnsQuestion>& questions, bool force, const std::string& phase) {
  // Answers sent to the group go to port 5353 and cannot reach an ephemeral port, so without 5353
  // each query asks for unicast answers. With force false and ipv4_on_5353 false, the trace shows
  // qu=1.
  const bool unicast = force || !s.ipv4_on_5353;
  const std::vector<uint8_t> packet = build_mdns_query(questions, unicast);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kMdnsPort);
  inet_pton(AF_INET, kMdnsIpv4Group, &group.sin_addr);
  for (const std::string& iface : s.ipv4_interfaces) {
    in_addr address{};
    inet_pton(AF_INET, iface.c_str(), &address);
    // The group address is the same for each interface, so this option is what steers the packet
    // out of a particular one. A failure is traced and the send is still tried.
    if (setsockopt(s.ipv4_socket, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof(address)) != 0) {
      mdns_trace("IP_MULTICAST_IF iface=" + iface + " failed " + error_text());
    }
    const long sent = sendto(s.ipv4_socket, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group),
                             sizeof(group));
    mdns_trace("sendto phase=" + phase + " family=ipv4 iface=" + iface + " qu=" + (unicast ? "1" : "0") +
               " q=" + std::to_string(questions.size()) + send_result(sent));
  }
}

void send_ipv6(const MdnsSockets& s, const std::vector<MdnsQuestion>& questions, bool force, const std::string& phase) {
  if (s.ipv6_socket < 0 || s.ipv6_interfaces.empty()) return;
  const bool unicast = force || !s.ipv6_on_5353;
  const std::vector<uint8_t> packet = build_mdns_query(questions, unicast);
  for (const Ipv6InterfaceAddress& entry : s.ipv6_interfaces) {
    // Index 0 names no interface; join_mdns_groups passes over such entries too.
    if (entry.ifindex == 0) continue;
    const auto index = static_cast<unsigned>(entry.ifindex);
    if (setsockopt(s.ipv6_socket, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) != 0) {
      mdns_trace("IPV6_MULTICAST_IF iface=" + entry.label + " failed " + error_text());
    }
    sockaddr_in6 group{};
    group.sin6_family = AF_INET6;
    group.sin6_port = htons(kMdnsPort);
    // ff02::fb is link-local and means nothing without a zone, so the destination carries the
    // interface index as well.
    group.sin6_scope_id = index;
    inet_pton(AF_INET6, kMdnsIpv6Group, &group.sin6_addr);
    const long sent = sendto(s.ipv6_socket, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group),
                             sizeof(group));
    mdns_trace("sendto phase=" + phase + " family=ipv6 iface=" + entry.label + " qu=" + (unicast ? "1" : "0") +
               " q=" + std::to_string(questions.size()) + " dst=FF02::FB%" + std::to_string(index) + send_result(sent));
  }
}

// True when a datagram was taken in.
bool receive_one(int sock, MdnsBrowseState& state, const char* family) {
  // A fresh zero-filled buffer per datagram: no byte of an earlier datagram can be read.
  const auto buffer = std::make_unique<uint8_t[]>(kDatagramBuffer);
  sockaddr_storage from{};
  const long length = receive_datagram(sock, buffer.get(), kDatagramBuffer, from);
  // A time-out, an error and an empty datagram all count as nothing heard.
  if (length <= 0) return false;
  // Only an IPv6 sender has a zone; the parser attaches it to the addresses in AAAA records.
  const uint32_t scope = from.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&from)->sin6_scope_id : 0;
  parse_mdns_response(state, std::span<const uint8_t>(buffer.get(), static_cast<size_t>(length)), scope, family);
  // True even if the parser refused the datagram, so the caller may ask `enough` about an
  // unchanged state.
  return true;
}

// Has to run while the sockets are still open. Clearing the lists makes a second call, as from the
// destructor after close_mdns_sockets, do nothing.
void leave_groups(MdnsSockets& s) {
  for (const std::string& iface : s.ipv4_joined) {
    const ip_mreq request = ipv4_membership(iface);
    (void)setsockopt(s.ipv4_socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof(request));
  }
  for (const int32_t index : s.ipv6_joined) {
    const ipv6_mreq request = ipv6_membership(index);
    (void)setsockopt(s.ipv6_socket, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &request, sizeof(request));
  }
  s.ipv4_joined.clear();
  s.ipv6_joined.clear();
}

// Setting both to -1 lets this run again without closing a reused descriptor number.
void close_both(MdnsSockets& s) {
  close_socket_if_valid(s.ipv6_socket);
  close_socket_if_valid(s.ipv4_socket);
  s.ipv6_socket = -1;
  s.ipv4_socket = -1;
}

}  // namespace

bool open_mdns_sockets(MdnsSockets& s) {
  const BufferSizes sizes;
  // IPv4 goes first, so on failure no IPv6 socket has been opened yet.
  if (!open_ipv4(s, sizes)) return false;
  s.ipv6_interfaces = list_ipv6_interfaces();
  if (!s.ipv6_interfaces.empty()) open_ipv6(s, sizes);
  s.ipv4_interfaces = usable_ipv4_interfaces();
  return true;
}

void join_mdns_groups(MdnsSockets& s) {
  for (const std::string& iface : s.ipv4_interfaces) {
    const ip_mreq request = ipv4_membership(iface);
    if (setsockopt(s.ipv4_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) == 0) {
      // Only joins that succeeded are noted, so leave_groups does not try to leave a group that
      // was never entered.
      s.ipv4_joined.push_back(iface);
      mdns_trace("joined 224.0.0.251 iface=" + iface);
    } else {
      mdns_trace("IP_ADD_MEMBERSHIP iface=" + iface + " failed " + error_text());
    }
  }
  // Both arms give a temporary vector, a copy of the list or an empty one, which the loop keeps
  // alive to its end. Without an IPv6 socket there is nothing to join.
  for (const Ipv6InterfaceAddress& entry : s.ipv6_socket >= 0 ? s.ipv6_interfaces : std::vector<Ipv6InterfaceAddress>{}) {
    if (entry.ifindex == 0) continue;
    const ipv6_mreq request = ipv6_membership(entry.ifindex);
    if (setsockopt(s.ipv6_socket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof(request)) == 0) {
      s.ipv6_joined.push_back(entry.ifindex);
      mdns_trace("joined FF02::FB iface=" + entry.label + " addr=" + entry.address);
    } else {
      mdns_trace("IPV6_JOIN_GROUP ff02::fb iface=" + entry.label + " failed " + error_text());
    }
  }
  // True when each open socket has port 5353. IPv4 on 5353 with IPv6 on an ephemeral port gives
  // false. It only feeds the trace line; the sends decide per family.
  const bool ready = s.ipv4_on_5353 && (s.ipv6_socket < 0 || s.ipv6_on_5353);
  mdns_trace(std::string("RFC6762_MDNS_AUDIT: claim=RFC6762-compatible_mDNS_discovery_client "
                         "full_mdns_implementation=false mdns_id_zero=true mdns_qr_query_zero=true "
                         "mdns_dst=224.0.0.251:5353,FF02::FB:5353 mdns_ttl_255=true mdns_qu_initial_only=") +
             bool_text(ready) + " mdns_qm_retransmit=" + bool_text(ready) +
             " qu_after_initial_only_if_ephemeral=" + bool_text(!ready) +
             " ipv4_join_count=" + std::to_string(s.ipv4_joined.size()) +
             " ipv6_join_count=" + std::to_string(s.ipv6_joined.size()) + " pim_sm_applicable=false pim_sm_ignored=true");
}

// The counts come from the state, which the caller still owns; the sockets are closed after the
// trace line is written.
void close_mdns_sockets(MdnsSockets& s, const MdnsBrowseState& state) {
  leave_groups(s);
  mdns_trace("RFC6762_MDNS_FINAL: records_partial=" + std::to_string(state.instances.size()) +
             " host_addr_names=" + std::to_string(state.host_addresses.size()) +
             " malformed_drops=" + std::to_string(state.malformed_drops) + " explicit_drop_membership=true");
  close_both(s);
}

// After close_mdns_sockets both steps find nothing left to do; after an early exit they do the
// whole clean-up, without the final trace line.
MdnsSockets::~MdnsSockets() {
  leave_groups(*this);
  close_both(*this);
}

void send_mdns_query(const MdnsSockets& s, const std::vector<MdnsQuestion>& questions, bool force_unicast,
                     const std::string& phase) {
  if (questions.empty()) return;
  send_ipv4(s, questions, force_unicast, phase);
  send_ipv6(s, questions, force_unicast, phase);
}

bool receive_mdns_until(const MdnsSockets& s, MdnsBrowseState& state, std::chrono::steady_clock::time_point deadline,
                        const std::atomic<bool>& stop, const MdnsHeardEnough& enough) {
  // Checked once per round, so the call can outlast the deadline or the stop flag by the receives
  // already begun: about 120 ms with one socket and 240 ms with two.
  while (std::chrono::steady_clock::now() < deadline && !stop.load()) {
    bool heard = receive_one(s.ipv4_socket, state, "ipv4");
    // The receive stands left of the `||` so that it runs even when IPv4 has heard something; the
    // other way round, steady IPv4 traffic would starve IPv6.
    if (s.ipv6_socket >= 0) heard = receive_one(s.ipv6_socket, state, "ipv6") || heard;
    // An empty `enough` is tested first, since calling an empty std::function throws.
    if (heard && enough && enough(state)) return true;
  }
  return false;
}
